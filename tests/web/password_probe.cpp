// web_password_probe [--password-stdin]: reads a password as a desk's account command does, then
// says how many bytes it read and whether the terminal's echo is on again, for
// password_test.py.

#include <termios.h>
#include <unistd.h>

#include <cstring>
#include <iostream>

#include "web/Accounts.h"

int main(int argc, char** argv) {
  const bool from_stdin = argc > 1 && std::strcmp(argv[1], "--password-stdin") == 0;
  try {
    const std::string password = web::read_password(
        from_stdin ? web::PasswordSource::kStandardInput : web::PasswordSource::kTerminal,
        "Password: ");
    termios now{};
    const bool echo = ::tcgetattr(0, &now) == 0 && (now.c_lflag & ECHO) != 0;
    std::cout << "read " << password.size() << " bytes; echo " << (echo ? "on" : "off")
              << std::endl;
  } catch (const web::PasswordError& e) {
    std::cerr << "web_password_probe: " << e.what() << "\n";
    return 1;
  }
  return 0;
}

// Client records and their record images, built the way the registry's tests need them.
#ifndef TESTS_SUPPORT_RECORDS_H
#define TESTS_SUPPORT_RECORDS_H

#include <gymbrel/Gymbrel.h>

#include <ctime>
#include <map>
#include <string>

#include "support/files.h"

namespace test_support {

using ClientMap = std::map<int, Sportsman>;

// Returns a record with the date fields set as typed and every other tm field 0.
inline Sportsman Client(const std::string& surname, int code, const std::string& sport,
                        const std::string& coach, int duration, int year, int month, int day,
                        float price) {
  std::tm start{};
  start.tm_year = year;
  start.tm_mon = month;
  start.tm_mday = day;
  return Sportsman(surname, code, sport, coach, duration, &start, 0, price);
}

// Returns `count` clients with ids 0 to count - 1 and fields that differ from id to id.
inline ClientMap Many(int count) {
  ClientMap clients;
  for (int i = 0; i < count; ++i) {
    clients.emplace(i, Client("C" + std::to_string(i), i, "sport" + std::to_string(i % 7), "coach",
                              i % 100, 2000 + i % 20, 1 + i % 12, 1 + i % 28, 0.5F * i));
  }
  return clients;
}

// Returns the record image of `record`.
inline Bytes Image(const Sportsman& record) {
  Bytes image(record_image::kSize);
  record_image::encode(record, image.data());
  return image;
}

// Returns the images of `clients` back to back, in ascending id order.
inline Bytes Images(const ClientMap& clients) {
  Bytes all;
  for (const auto& entry : clients) {
    const Bytes one = Image(entry.second);
    all.insert(all.end(), one.begin(), one.end());
  }
  return all;
}

// Returns the images of `clients` as the text that reading their file gives.
inline std::string ImageText(const ClientMap& clients) {
  const Bytes all = Images(clients);
  return std::string(all.begin(), all.end());
}

}  // namespace test_support

#endif  // TESTS_SUPPORT_RECORDS_H

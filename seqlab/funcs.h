// The three stages of seqlab (load, modify, output) as templates over the
// container kind, and the number-file generators that feed them.
#ifndef SEQLAB_FUNCS_H
#define SEQLAB_FUNCS_H

#include <algorithm>
#include <climits>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <iterator>

// Writes 100 values from -50 to 50 (Mersenne Twister seeded from the random device) to the
// existing file "1.txt" and returns the stream, open for reading and writing, positioned after
// the text, which may still be pending in its buffer. A missing file is reported on standard
// error, not created, and the stream comes back failed.
std::fstream CreateData_1();

// The same for "2.txt" with 100 values of RandomNumber, by generate and copy.
std::fstream CreateData_2();

// Returns a value from -50 to 49 drawn from the C library's generator.
int RandomNumber();

// Opens the existing file `name` for reading and writing, never creating it, and empties it so
// that no tail of an earlier, longer text survives the new one. Returns a stream that is not
// open when the file could not be opened, and a failed one when it could not be emptied.
std::fstream OpenForRewrite(const char* name);

// Runs `pass` with the division by m truncating toward zero, picked once so that the loops
// carry no test of their own: by -1 it negates, saturating the one quotient that does not fit
// an int (INT_MIN / -1) to INT_MAX. By 0 nothing is divided and `pass` is not run.
template <typename Pass>
void DivideBy(int m, Pass pass) {
  if (m == -1) {
    pass([](int x) { return x == INT_MIN ? INT_MAX : -x; });
  } else if (m != 0) {
    pass([m](int x) { return x / m; });
  }
}

// Returns `value` clamped to INT_MAX; the sums and averages of quotients are never negative.
inline int SaturateToInt(std::int64_t value) {
  return value > INT_MAX ? INT_MAX : static_cast<int>(value);
}

// Loading stage.

// Returns exactly 100 elements read by formatted extraction from the start of `f`; every element
// from the first failed extraction on is 0.
template <typename ContainerType>
ContainerType LoadData_1(std::fstream& f) {
  ContainerType ans(100);
  f.seekg(0);  // also writes out the text still pending in the stream
  for (int& element : ans) {
    f >> element;
  }
  return ans;
}

// Returns every number from the start of `f` up to the first failed extraction.
template <typename ContainerType>
ContainerType LoadData_2(std::fstream& f) {
  ContainerType l;
  f.seekg(0);
  std::copy(std::istream_iterator<int>(f), std::istream_iterator<int>(), std::back_inserter(l));
  return l;
}

// Asks for the loading technique and returns what it loads from `outf`; any other key, or no
// answer at all, loads nothing.
template <typename Container>
Container menu1(std::fstream& outf) {
  Container x;
  std::cout << "press f to load data with file streams, i - to do it with stream iterators"
            << std::endl;
  char c = '\0';
  if (std::cin >> c) {
    if (c == 'f') {
      x = LoadData_1<Container>(outf);
    } else if (c == 'i') {
      x = LoadData_2<Container>(outf);
    }
  }
  return x;
}

// Modification stage. Each technique divides every element by half the largest one, truncating
// toward zero; when that half is 0 the container is left unchanged, and so is an empty one.

// Returns half the largest element of the non-empty range [b, e).
template <typename Iterator>
int HalfOfLargest(Iterator b, Iterator e) {
  return *std::max_element(b, e) / 2;
}

// Divides by an explicit loop, then appends 0, 0, the sum of the absolute quotients and their
// average over the original elements (each clamped to INT_MAX).
template <typename ContainerType>
void modify1(ContainerType& v) {
  if (v.empty()) {
    return;
  }
  const int m = HalfOfLargest(v.begin(), v.end());
  DivideBy(m, [&v](auto quotient) {
    const std::int64_t n = static_cast<std::int64_t>(v.size());
    if constexpr (requires { v.reserve(v.size()); }) {
      v.reserve(v.size() + 4);
    }
    v.resize(v.size() + 2);  // the two zeros are divided too, and stay 0
    std::int64_t sum = 0;
    for (int& element : v) {
      element = quotient(element);
      sum += element < 0 ? -static_cast<std::int64_t>(element) : element;
    }
    v.push_back(SaturateToInt(sum));
    v.push_back(SaturateToInt(sum / n));
  });
}

// Divides the range [b, e) by two explicit iterator passes: one for the largest, one to divide.
template <typename Iterator>
void modify2(Iterator b, Iterator e) {
  if (b == e) {
    return;
  }
  Iterator btmp = b;
  int m = *btmp;
  for (++btmp; btmp != e; ++btmp) {
    if (*btmp > m) {
      m = *btmp;
    }
  }
  m /= 2;
  DivideBy(m, [b, e](auto quotient) mutable {
    for (; b != e; ++b) {
      *b = quotient(*b);
    }
  });
}

// Divides with for_each.
template <typename ContainerType>
void modify3(ContainerType& v) {
  if (v.empty()) {
    return;
  }
  DivideBy(HalfOfLargest(v.begin(), v.end()), [&v](auto quotient) {
    std::for_each(v.begin(), v.end(), [quotient](int& x) { return x = quotient(x); });
  });
}

// Divides with transform, writing back into the range it reads.
template <typename Container>
void modify4(Container& v) {
  if (v.empty()) {
    return;
  }
  DivideBy(HalfOfLargest(v.begin(), v.end()), [&v](auto quotient) {
    std::transform(v.begin(), v.end(), v.begin(), [quotient](int& x) { return x = quotient(x); });
  });
}

// Asks for the modification technique and applies it to `x`; any other number, or no answer at
// all, changes nothing and says so, and so does a divisor of 0.
template <typename Container>
void menu2(Container& x) {
  std::cout << "press 1 to modify data with template function (you will get sum and average at "
               "the end of container), ";
  std::cout << "press 2 to do it using iterators, press 3 to do it with for_each() or press 4 - "
               "with transform"
            << std::endl;
  int s = 0;
  if (!(std::cin >> s) || s < 1 || s > 4) {
    std::cout << "modifying function wasn't chosen, so won't be any modifying" << '\n';
    return;
  }
  if (!x.empty() && HalfOfLargest(x.begin(), x.end()) == 0) {
    std::cout << "half of the largest element is 0, so won't be any modifying" << '\n';
    return;
  }
  switch (s) {
  case 1:
    modify1(x);
    break;
  case 2:
    modify2(x.begin(), x.end());
    break;
  case 3:
    modify3(x);
    break;
  default:
    modify4(x);
    break;
  }
}

// Output stage.

// Writes `x` to "3.txt" by explicit insertions and returns the stream, still open and unflushed.
template <typename Container>
std::fstream outputResult_1(const Container& x) {
  std::fstream f = OpenForRewrite("3.txt");
  for (int i : x) {
    f << i << " ";
  }
  return f;
}

// Writes `x` to "4.txt" through an ostream_iterator and returns the stream, still open.
template <typename Container>
std::fstream outputResult_2(const Container& x) {
  std::fstream outf = OpenForRewrite("4.txt");
  std::ostream_iterator<int> intOut(outf, " ");
  std::copy(x.begin(), x.end(), intOut);
  return outf;
}

// Asks for the output technique and writes `x` with it; reports "Done" only once the file is
// closed with all of its text, and an open or write failure on standard error instead.
template <typename Container>
void menu3(Container& x) {
  std::cout << "press f to output result with file streams, i - to do it with stream iterators, "
               "otherwise result won't be outputted."
            << std::endl;
  char c = '\0';
  if (!(std::cin >> c) || (c != 'f' && c != 'i')) {
    std::cout << "Result hasn't been outputted." << '\n';
    return;
  }
  const char* name = c == 'f' ? "3.txt" : "4.txt";
  std::fstream f = c == 'f' ? outputResult_1(x) : outputResult_2(x);
  if (!f.is_open()) {
    std::cerr << "Error: unable to open file " << name << '\n';
    return;
  }
  f.close();  // writes out the pending text; a failure shows in fail()
  if (f.fail()) {
    std::cerr << "Error: unable to write file " << name << '\n';
    return;
  }
  std::cout << "Done" << '\n';
}

#endif  // SEQLAB_FUNCS_H

/*
 * Tests Capture against tables of chunk sizes, with empty writes, and with a writer racing a
 * reader, then checks that newID gives well-formed ids that stay distinct over 1000 calls.
 */
#include "internal/inspector/capture.h"

#include <set>
#include <thread>

#include <gtest/gtest.h>

namespace ironwharf::inspector {
namespace {

TEST(Capture, KeepsUpToTheCapAndCountsAll) {
  struct Case {
    std::vector<size_t> chunks;
    size_t kept;
    int64_t size;
    bool truncated;
  } cases[] = {
      {{}, 0, 0, false},
      {{1}, 1, 1, false},
      {{524288}, 524288, 524288, false},
      {{524289}, 524288, 524289, true},
      {{524288, 1}, 524288, 524289, true},
      {{100000, 424288}, 524288, 524288, false},
      {{400000, 400000, 248576}, 524288, 1048576, true},
      {{1048576}, 524288, 1048576, true},
  };
  for (const auto& c : cases) {
    Capture cap;
    std::string all;
    char fill = 'a';
    for (size_t n : c.chunks) {
      // Each chunk is filled with its own letter, so a cut at the wrong offset shows in the
      // compare with the concatenation.
      std::string chunk(n, fill++);
      cap.write(chunk);
      all += chunk;
    }
    Body b = cap.body();
    EXPECT_EQ(b.size, c.size);
    EXPECT_EQ(b.truncated, c.truncated);
    if (c.kept == 0) {
      EXPECT_FALSE(b.data.has_value());
    } else {
      ASSERT_TRUE(b.data.has_value());
      EXPECT_EQ(*b.data, all.substr(0, c.kept));
    }
  }
}

TEST(Capture, EmptyWritesKeepNothing) {
  Capture cap;
  cap.write("");
  Body b = cap.body();
  EXPECT_FALSE(b.data.has_value());
  EXPECT_EQ(b.size, 0);
  EXPECT_FALSE(b.truncated);
}

TEST(Capture, ConcurrentWriterAndReader) {
  Capture cap;
  std::jthread writer([&] {
    for (int i = 0; i < 2000; ++i) cap.write(std::string(1000, 'x'));
  });
  int64_t last = 0;
  for (int i = 0; i < 2000; ++i) {
    Body b = cap.body();
    // Reads taken in the middle of writes must still see a size that never shrinks and kept data
    // that never passes the cap.
    EXPECT_GE(b.size, last);
    last = b.size;
    EXPECT_LE(b.data ? b.data->size() : 0, size_t{524288});
  }
  writer.join();
  EXPECT_EQ(cap.body().size, 2000000);
}

TEST(NewID, SixteenLowercaseHexDigitsAndDistinct) {
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    std::string id = newID();
    ASSERT_EQ(id.size(), 16u);
    for (char c : id) EXPECT_TRUE((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f')) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

}  // namespace
}  // namespace ironwharf::inspector

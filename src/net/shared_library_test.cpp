#include "net/shared_library.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kolta::net {
namespace {

using StrlenFn = size_t (*)(const char*);

TEST(SharedLibraryTest, ResolvesEntryPointsThatWork) {
  SharedLibrary lib("libc", "libc.so.6");
  StrlenFn fn = nullptr;
  lib.resolve("strlen", fn);
  ASSERT_NE(fn, nullptr);
  EXPECT_EQ(fn("kolta"), 5u);
  EXPECT_EQ(lib.error(), "");
}

TEST(SharedLibraryTest, NamesTheFirstMissingSymbolAndKeepsResolvingTheRest) {
  SharedLibrary lib("libc", "libc.so.6");
  StrlenFn missing = &std::strlen;
  StrlenFn alsoMissing = &std::strlen;
  StrlenFn present = nullptr;
  lib.resolve("kolta_no_such_symbol", missing);
  lib.resolve("strlen", present);
  lib.resolve("kolta_another_missing_symbol", alsoMissing);
  EXPECT_EQ(missing, nullptr);
  EXPECT_EQ(alsoMissing, nullptr);
  EXPECT_NE(present, nullptr);
  EXPECT_EQ(lib.error(), "libc: missing symbol kolta_no_such_symbol");
}

TEST(SharedLibraryTest, ALibraryThatDoesNotOpenResolvesNothing) {
  SharedLibrary lib("libkoltanone", "libkoltanone.so.3");
  StrlenFn fn = &std::strlen;
  lib.resolve("strlen", fn);
  EXPECT_EQ(fn, nullptr);
  // The loader's own reason follows the library's name; it names the file.
  EXPECT_EQ(lib.error().rfind("loading libkoltanone: ", 0), 0u) << lib.error();
  EXPECT_NE(lib.error().find("libkoltanone.so.3"), std::string::npos) << lib.error();
}

}  // namespace
}  // namespace kolta::net

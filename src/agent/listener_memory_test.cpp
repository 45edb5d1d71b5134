#include "agent/listener_memory.h"

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/file.h"
#include "base/strings.h"

namespace kolta {
namespace {

// A temporary directory for one test's ids file.
struct Dir {
  std::string path;
  Dir() {
    char tmpl[] = "/tmp/listener-memory-test-XXXXXX";
    path = mkdtemp(tmpl);
  }
  ~Dir() { std::filesystem::remove_all(path); }
  std::string file() const { return path + "/wakeup.log.ids"; }
};

std::unique_ptr<ListenerMemory> openMemory(const std::string& path, std::vector<std::string>* notes = nullptr) {
  auto opened = ListenerMemory::open(path, [notes](const std::string& line) {
    if (notes != nullptr) notes->push_back(line);
  });
  EXPECT_TRUE(opened.ok()) << opened.err.message();
  return opened.ok() ? std::move(opened.value) : nullptr;
}

// Claims and takes an id as the listener does for an event it writes; false for a repeat.
bool takeOnce(ListenerMemory& m, const EventId& id, const std::optional<CurrentWork>& work = std::nullopt) {
  if (!m.claim(id)) return false;
  m.taken(id, work);
  return true;
}

std::vector<std::string> fileLines(const std::string& path) {
  Result<std::string> text = readFile(path);
  std::vector<std::string> out;
  if (!text.ok()) return out;
  for (std::string& line : split(text.value, "\n")) {
    if (!line.empty()) out.push_back(std::move(line));
  }
  return out;
}

TEST(EventIdOf, ADispatchIsKnownByItsHandoutAnyOtherEventByItsDelivery) {
  const std::string longId(ListenerMemory::kMaxIdBytes + 1, 'x');
  struct Case {
    Json doc;
    std::string kind, id;
  } cases[] = {
      {{{"event", "dispatch"}, {"handout", "h-7"}, {"delivery", "d-1"}}, "handout", "h-7"},
      {{{"event", "dispatch"}, {"delivery", "d-1"}}, "delivery", "d-1"},
      {{{"event", "issue_comment"}, {"delivery", "d-2"}, {"handout", "h-9"}}, "delivery", "d-2"},
      {{{"event", "stop"}, {"handout", "h-7"}}, "", ""},
      {{{"event", "issue_comment"}, {"delivery", 12}}, "", ""},
      {{{"event", "issue_comment"}, {"delivery", ""}}, "", ""},
      {{{"event", "issue_comment"}, {"delivery", longId}}, "", ""},
      {Json::array({"delivery", "d-3"}), "", ""},
  };
  for (const Case& c : cases) {
    EventId id = eventIdOf(&c.doc);
    EXPECT_EQ(id.id, c.id) << c.doc.dump();
    if (!c.id.empty()) EXPECT_EQ(id.kind, c.kind) << c.doc.dump();
  }
  EXPECT_TRUE(eventIdOf(nullptr).id.empty());
}

// A delivery and a handout with the same text are two ids.
TEST(ListenerMemory, AnIdIsTakenOnceAndStillKnownAfterARestart) {
  Dir dir;
  {
    auto m = openMemory(dir.file());
    ASSERT_TRUE(m);
    EXPECT_TRUE(takeOnce(*m, {"delivery", "d-1"}));
    EXPECT_FALSE(takeOnce(*m, {"delivery", "d-1"}));
    EXPECT_TRUE(takeOnce(*m, {"handout", "d-1"}));
  }
  struct stat st {};
  ASSERT_EQ(stat(dir.file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(fileLines(dir.file()), (std::vector<std::string>{R"({"delivery":"d-1"})", R"({"handout":"d-1"})"}));

  // A write cut short by a kill leaves a torn last line: it is passed over.
  {
    Result<int> fd = openOwnedForAppend(dir.file());
    ASSERT_TRUE(fd.ok());
    ASSERT_TRUE(writeFd(fd.value, "{\"delivery\":\"d-"));
    close(fd.value);
  }
  auto again = openMemory(dir.file());
  ASSERT_TRUE(again);
  EXPECT_FALSE(takeOnce(*again, {"delivery", "d-1"}));
  EXPECT_FALSE(takeOnce(*again, {"handout", "d-1"}));
  EXPECT_TRUE(takeOnce(*again, {"delivery", "d-2"}));
  EXPECT_EQ(again->remembered(), 3u);
}

// The last 10,000 ids are kept: the oldest gives way, and the file, rewritten once it holds
// twice that, keeps what memory keeps.
TEST(ListenerMemory, TheLast10000IdsAreKeptAndTheFileStaysWithinTwiceThat) {
  Dir dir;
  const size_t keep = ListenerMemory::kKeep;
  auto id = [](size_t n) { return EventId{"delivery", "d-" + std::to_string(n)}; };
  auto m = openMemory(dir.file());
  ASSERT_TRUE(m);
  ASSERT_TRUE(takeOnce(*m, {"handout", "h-1"}, CurrentWork{"h-1", "o/r", 42}));
  for (size_t n = 1; n <= 2 * keep; ++n) ASSERT_TRUE(takeOnce(*m, id(n))) << n;
  EXPECT_EQ(m->remembered(), keep);
  const size_t lines = fileLines(dir.file()).size();
  EXPECT_LE(lines, 2 * keep);
  EXPECT_GE(lines, keep);
  m.reset();

  auto again = openMemory(dir.file());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->remembered(), keep);
  EXPECT_FALSE(again->claim(id(2 * keep)));
  EXPECT_FALSE(again->claim(id(keep + 1)));
  EXPECT_TRUE(again->claim(id(keep)));  // the newest given way
  // The work outlived its handout's id.
  ASSERT_TRUE(again->work());
  EXPECT_EQ(again->work()->handout, "h-1");
}

TEST(ListenerMemory, TheLastDispatchIsTheWorkUntilAStopNamesIt) {
  Dir dir;
  auto m = openMemory(dir.file());
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->work());
  ASSERT_TRUE(takeOnce(*m, {"handout", "h-1"}, CurrentWork{"h-1", "Team/App", 42}));
  ASSERT_TRUE(takeOnce(*m, {"handout", "h-2"}, CurrentWork{"h-2", "Team/App", 43}));
  struct Case {
    CurrentWork stop;
    bool ends;
  } cases[] = {
      {{"h-1", "Team/App", 43}, false},  // an earlier handout
      {{"", "Team/App", 42}, false},     // another issue
      {{"", "other/app", 43}, false},    // another repository
      {{"", "team/app", 43}, true},      // a stop without a handout: repository in any case
  };
  for (const Case& c : cases) {
    m->stop(c.stop);
    EXPECT_EQ(!m->work().has_value(), c.ends) << c.stop.handout << " " << c.stop.repo << "#" << c.stop.issue;
  }
  ASSERT_TRUE(takeOnce(*m, {"handout", "h-3"}, CurrentWork{"h-3", "o/r", 7}));
  m.reset();

  // The work is read back; a stop by its handout ends it, and that is read back too.
  m = openMemory(dir.file());
  ASSERT_TRUE(m && m->work());
  EXPECT_EQ(currentWorkJson(*m->work()), "{\"handout\":\"h-3\",\"repo\":\"o/r\",\"issue\":7}\n");
  m->stop({"h-3", "", 0});
  EXPECT_FALSE(m->work());
  m.reset();
  m = openMemory(dir.file());
  ASSERT_TRUE(m);
  EXPECT_FALSE(m->work());
}

// Posters racing with one id: one of them writes the event.
TEST(ListenerMemory, OneOfConcurrentRepeatsTakesTheId) {
  auto m = openMemory("");
  ASSERT_TRUE(m);
  std::atomic<int> first{0};
  std::vector<std::thread> posters;
  for (int t = 0; t < 8; ++t) {
    posters.emplace_back([&] {
      for (int n = 0; n < 200; ++n) {
        if (takeOnce(*m, {"delivery", "d-" + std::to_string(n)})) ++first;
      }
    });
  }
  for (auto& p : posters) p.join();
  EXPECT_EQ(first.load(), 200);
}

TEST(ListenerMemory, ALinkOrADirectoryIsRefused) {
  Dir dir;
  const std::string target = dir.path + "/elsewhere";
  ASSERT_EQ(symlink(target.c_str(), dir.file().c_str()), 0);
  auto linked = ListenerMemory::open(dir.file(), nullptr);
  ASSERT_FALSE(linked.ok());
  EXPECT_NE(linked.err.message().find("symbolic link"), std::string::npos) << linked.err.message();
  EXPECT_FALSE(std::filesystem::exists(target));

  const std::string sub = dir.path + "/sub.ids";
  std::filesystem::create_directory(sub);
  EXPECT_FALSE(ListenerMemory::open(sub, nullptr).ok());
}

}  // namespace
}  // namespace kolta

/*
 * Checks that HandledStore reports a bot and message id pair as first once and as duplicate until
 * a day has passed, and that its journal file carries this over a restart. Tests mark pairs
 * through a store opened by Fixture, move the shared clock, reopen the store on the same path and
 * compare memory with the lines on disk. A test that reopens lets the earlier store go first, so
 * that what the next one knows can come only from the file. The last tests cover racing threads,
 * the key made from a token, and accept_message, which consults the store set on a registry.
 */
#include "channels/handled_store.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "channels/registry.hpp"
#include "tests/support/support.hpp"

namespace ovra::channels {
namespace {

using namespace std::chrono_literals;
using Mark = HandledStore::Mark;
using Time = std::chrono::system_clock::time_point;

// A store on a file in a temp folder, with a clock the test moves.
struct Fixture {
  test::TempDir dir;
  std::filesystem::path path = dir / "feishu_handled.log";
  // Starts 50 years of 365 days after the epoch, which is 1576800000000 ms, so stamps taken a day
  // earlier or a year later stay positive.
  std::shared_ptr<Time> now = std::make_shared<Time>(Time{} + std::chrono::hours(24 * 365 * 50));
  HandledStore::Options options;

  Fixture() {
    // The lambda copies the pointer, not the time, so a store that is already open sees each later
    // change to *now.
    options.now = [now = now] { return *now; };
  }
  std::unique_ptr<HandledStore> open() { return std::make_unique<HandledStore>(path, options); }
  // Splits the journal at newlines. An end without a newline gets a <torn> suffix, so it still
  // counts as a line but can't equal a whole one.
  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    std::string all = test::read_file(path), line;
    for (char c : all) {
      if (c == '\n') out.push_back(std::exchange(line, {}));
      else line += c;
    }
    if (!line.empty()) out.push_back(line + "<torn>");
    return out;
  }
  std::int64_t ms() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(now->time_since_epoch()).count();
  }
};

TEST(HandledStore, ExpiresAfterItsTimeOnTheInjectedClock) {
  struct Case {
    const char* name;
    // How far the clock moves between two marks of the same pair. The limit itself counts as
    // expired: 24h - 1ms is still a duplicate, exactly 24h is first again.
    std::chrono::milliseconds later;
    Mark expected;
  } cases[] = {
      {"at once", 0ms, Mark::duplicate},
      {"one millisecond short of a day", 24h - 1ms, Mark::duplicate},
      {"a day later", 24h, Mark::first},
      {"a week later", 24h * 7, Mark::first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      Fixture f;
      auto store = f.open();
      ASSERT_EQ(store->mark("cli_a", "om_1"), Mark::first);
      *f.now += c.later;
      EXPECT_EQ(store->mark("cli_a", "om_1"), c.expected);
    }
    // The same after a restart: the age comes from the journal.
    Fixture f;
    // The temporary store is destroyed at the end of this statement, so the mark after the clock
    // moves runs on a store that has read the file.
    ASSERT_EQ(f.open()->mark("cli_a", "om_1"), Mark::first);
    *f.now += c.later;
    EXPECT_EQ(f.open()->mark("cli_a", "om_1"), c.expected);
  }
}

TEST(HandledStore, KeysAreBotAndIdAndAMessageWithoutIdIsNeverRecorded) {
  Fixture f;
  auto store = f.open();
  EXPECT_EQ(store->mark("bot1", "m"), Mark::first);
  EXPECT_EQ(store->mark("bot2", "m"), Mark::first);
  EXPECT_EQ(store->mark("bot1", "m"), Mark::duplicate);
  // Escaping keeps a space inside a part from joining bot and id differently.
  EXPECT_EQ(store->mark("bot1 m", ""), Mark::no_id);
  EXPECT_EQ(store->mark("bot", "1 m"), Mark::first);
  EXPECT_EQ(store->mark("", "x"), Mark::first);
  EXPECT_EQ(store->mark("bot1", ""), Mark::no_id);
  EXPECT_EQ(store->mark("bot1", ""), Mark::no_id);
  // Four marks came back as first: bot1 with m, bot2 with m, bot with "1 m", and x. Neither the
  // duplicate nor the no_id calls add an entry.
  EXPECT_EQ(store->size(), 4u);
}

TEST(HandledStore, KeepsAtMostItsBoundAndTheOldestLeaveFirst) {
  Fixture f;
  // With room for three, marking d pushes out a. The clock moves a second per mark, so the entries
  // also differ in age.
  f.options.max_entries = 3;
  auto store = f.open();
  for (const char* id : {"a", "b", "c", "d"}) {
    *f.now += 1s;
    ASSERT_EQ(store->mark("bot", id), Mark::first);
  }
  EXPECT_EQ(store->size(), 3u);
  EXPECT_FALSE(store->contains("bot", "a"));
  for (const char* id : {"b", "c", "d"}) EXPECT_TRUE(store->contains("bot", id)) << id;
  // The journal still holds four lines; a restart keeps the bound and order.
  store.reset();
  store = f.open();
  EXPECT_EQ(store->size(), 3u);
  EXPECT_FALSE(store->contains("bot", "a"));
  // After the reload b is the oldest of b, c and d, so adding e must remove b. This fails if
  // loading loses the order of the entries.
  ASSERT_EQ(store->mark("bot", "e"), Mark::first);
  EXPECT_FALSE(store->contains("bot", "b"));
  EXPECT_TRUE(store->contains("bot", "c"));
}

TEST(HandledStore, ReopeningFromDiskRemembersAndTheFileIsOwnerOnly) {
  Fixture f;
  {
    auto store = f.open();
    EXPECT_EQ(store->mark("cli_a", "om_1"), Mark::first);
    EXPECT_EQ(store->mark("cli_b", "om_2"), Mark::first);
  }
  struct stat st {};
  ASSERT_EQ(::stat(f.path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for group and others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(f.lines().size(), 2u);

  auto store = f.open();
  EXPECT_EQ(store->mark("cli_a", "om_1"), Mark::duplicate);
  EXPECT_EQ(store->mark("cli_b", "om_2"), Mark::duplicate);
  // Both parts were seen before, but never together, so the pair is new.
  EXPECT_EQ(store->mark("cli_a", "om_2"), Mark::first);
}

TEST(HandledStore, IdsWithSeparatorsOrOfAnyLengthStayOneBoundedLine) {
  const std::string long_a(5000, 'x');
  // Same length as long_a and different only in the last character, so an id that is merely cut
  // short would make the two collide.
  const std::string long_b = std::string(4999, 'x') + "y";
  // The nul entry passes its length, 6, because a string built from the bare literal would end at
  // the nul.
  const std::vector<std::string> ids = {
      "with space", "line\nbreak", "cr\rtab\t", "per%cent", "%0A", "中文", std::string("nul\0in", 6), long_a, long_b,
  };
  Fixture f;
  {
    auto store = f.open();
    for (const auto& id : ids) EXPECT_EQ(store->mark("bot", id), Mark::first) << id.substr(0, 20);
  }
  const auto lines = f.lines();
  ASSERT_EQ(lines.size(), ids.size());
  for (const auto& l : lines) {
    // Ids of 5000 characters must therefore be stored in a shorter form, one that still tells
    // long_a from long_b.
    EXPECT_LT(l.size(), 1600u);
    // Two spaces separate time, bot and id. A third would mean that a space inside an id reached
    // the file unescaped.
    EXPECT_EQ(std::count(l.begin(), l.end(), ' '), 2) << l;
  }
  auto store = f.open();
  for (const auto& id : ids) EXPECT_EQ(store->mark("bot", id), Mark::duplicate) << id.substr(0, 20);
  // The literal text %0A is already recorded as an id. An escaped newline must not be mistaken for
  // it.
  EXPECT_EQ(store->mark("bot", "\n"), Mark::first);
}

TEST(HandledStore, ATornLastLineIsDroppedAndTheNextLineStartsClean) {
  Fixture f;
  // Stamps come from the fixture's clock, so the lines are fresh and only the missing newline can
  // cost an entry.
  const auto t = std::to_string(f.ms());
  test::write_file(f.path, t + " bot a\n" + t + " bot b\n" + t + " bot c");
  {
    auto store = f.open();
    EXPECT_TRUE(store->contains("bot", "a"));
    EXPECT_TRUE(store->contains("bot", "b"));
    // The text of this line is well formed. It is dropped because no newline ends it, which is the
    // sign of an append that was cut off.
    EXPECT_FALSE(store->contains("bot", "c"));
    EXPECT_EQ(store->mark("bot", "d"), Mark::first);
  }
  // The line for d must not be joined to the remains of c, or the next open would meet a malformed
  // line.
  EXPECT_EQ(f.lines(), (std::vector<std::string>{t + " bot a", t + " bot b", t + " bot d"}));
  EXPECT_FALSE(std::filesystem::exists(f.path.string() + ".damaged"));
}

TEST(HandledStore, ADamagedJournalIsMovedAsideAndCountsAsEmpty) {
  // Lies ahead of the fixture's starting clock, so no line here is old enough to expire and an
  // empty store can come only from the damage.
  const std::string t = "1700000000000";
  struct Case {
    const char* name;
    std::string content;
  } cases[] = {
      {"garbage line in the middle", t + " bot a\nnot a line at all\n" + t + " bot b\n"},
      {"time that is not a number", "17x0 bot a\n"},
      {"missing id", t + " bot\n"},
      {"one part too many", t + " bot a b\n"},
      {"an endless line", std::string(100'000, '7') + "\n"},
      {"binary", std::string("\x00\x01\x02\n", 4)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    test::write_file(f.path, c.content);
    test::LogCapture log;
    auto store = f.open();
    // Well-formed lines are given up too: in the first case a and b surround the bad line, and
    // neither is kept.
    EXPECT_EQ(store->size(), 0u);
    EXPECT_TRUE(log.contains("已处理消息记录已损坏"));
    EXPECT_EQ(test::read_file(f.path.string() + ".damaged"), c.content);
    // It goes on as a fresh journal.
    EXPECT_EQ(store->mark("bot", "a"), Mark::first);
    store.reset();
    EXPECT_TRUE(f.open()->contains("bot", "a"));
  }
}

TEST(HandledStore, CompactsWhenTheJournalOutgrowsTwiceTheLiveIds) {
  Fixture f;
  // A small floor lets a journal of only a few lines be compacted.
  f.options.compact_floor = 4;
  f.options.max_entries = 5;
  auto store = f.open();
  for (int i = 0; i < 40; ++i) {
    *f.now += 1s;
    store->mark("bot", "m" + std::to_string(i));
    // Never more than twice the live ids (and the one just appended).
    EXPECT_LE(store->journal_lines(), 2 * 5 + 1u) << i;
  }
  EXPECT_EQ(f.lines().size(), store->journal_lines());
  store.reset();
  store = f.open();
  EXPECT_EQ(store->size(), 5u);
  // Of m0 to m39 the five newest stay, so compaction has to keep the live ids and their order.
  for (int i = 35; i < 40; ++i) EXPECT_TRUE(store->contains("bot", "m" + std::to_string(i)));
  EXPECT_FALSE(store->contains("bot", "m34"));
}

TEST(HandledStore, ExpiredLinesLeaveTheJournalAtOpenOrAtTheNextCompaction) {
  Fixture f;
  f.options.compact_floor = 4;
  {
    auto store = f.open();
    for (int i = 0; i < 10; ++i) store->mark("bot", "old" + std::to_string(i));
  }
  *f.now += 25h;
  auto store = f.open();
  EXPECT_EQ(store->size(), 0u);
  // Nothing has been marked since the reopen, so opening alone has cleared the ten expired lines
  // from the file.
  EXPECT_EQ(store->journal_lines(), 0u);
  EXPECT_TRUE(f.lines().empty());
  EXPECT_EQ(store->mark("bot", "old1"), Mark::first);
}

TEST(HandledStore, ARewriteCutShortLeavesNothingBehindAtTheNextOpen) {
  Fixture f;
  // The leftover carries the journal's own file name between the dot and the number. The other
  // .tmp file doesn't, and it must survive.
  const auto leftover = f.dir / ".feishu_handled.log.12345.tmp";
  test::write_file(leftover, "half a rewrite");
  test::write_file(f.dir / ".other.json.1.tmp", "not ours");
  EXPECT_EQ(f.open()->mark("bot", "a"), Mark::first);
  EXPECT_FALSE(std::filesystem::exists(leftover));
  EXPECT_TRUE(std::filesystem::exists(f.dir / ".other.json.1.tmp"));
}

TEST(HandledStore, TimesFromTheFutureStillExpire) {
  Fixture f;
  // Adds one year in milliseconds. The LL matters, as 31536000000 doesn't fit a 32-bit int.
  test::write_file(f.path, std::to_string(f.ms() + 1000LL * 3600 * 24 * 365) + " bot a\n");
  auto store = f.open();
  EXPECT_TRUE(store->contains("bot", "a"));
  *f.now += 24h;
  // Taken at face value the stamp would hold for a year and a day. It must count as no newer than
  // the time of opening.
  EXPECT_FALSE(store->contains("bot", "a"));
}

TEST(HandledStore, AFolderThatCannotHoldTheJournalLeavesAStoreInMemory) {
  Fixture f;
  // A regular file stands where the path needs a folder, so the folders below it can't be created.
  test::write_file(f.dir / "file", "x");
  test::LogCapture log;
  HandledStore store(f.dir / "file" / "sub" / "feishu_handled.log", f.options);
  EXPECT_EQ(store.mark("bot", "a"), Mark::first);
  EXPECT_EQ(store.mark("bot", "a"), Mark::duplicate);
  EXPECT_TRUE(log.contains("无法打开已处理消息记录"));

  // A path that cannot even be worked out (the data directory fails).
  HandledStore failing([]() -> std::filesystem::path { throw std::runtime_error("no data dir"); }, f.options);
  // The exception thrown by the path function must not escape. The store works on without a file
  // and still tells duplicates apart.
  EXPECT_EQ(failing.mark("bot", "a"), Mark::first);
  EXPECT_EQ(failing.mark("bot", "a"), Mark::duplicate);
}

TEST(HandledStore, OfRacingDeliveriesExactlyOneIsFirst) {
  Fixture f;
  auto store = f.open();
  std::atomic<int> firsts{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 500; ++i)
        if (store->mark("bot", std::to_string(i)) == Mark::first) ++firsts;
    });
  }
  for (auto& t : threads) t.join();
  // Eight threads mark the same 500 ids, 4000 calls in all. Checking and recording must be one
  // step, or two threads could both be first.
  EXPECT_EQ(firsts.load(), 500);
  EXPECT_EQ(f.lines().size(), 500u);
}

TEST(HandledStore, TheWeChatKeyIsADigestOfTheTokenNotTheToken) {
  const std::string token = "secret-bot-token@im.bot";
  const std::string key = handled_key_of_token(token);
  EXPECT_EQ(key, handled_key_of_token(token));
  // A change of one character gives another key, so two bots don't share their records.
  EXPECT_NE(key, handled_key_of_token(token + "x"));
  EXPECT_EQ(key.find("secret"), std::string::npos);
  EXPECT_EQ(key.size(), 4u + 16u);
}

TEST(HandledStore, AcceptMessageSkipsADuplicateWithOneDebugEvent) {
  Fixture f;
  auto registry = ConnectionRegistry::create(WECOM_CHANNEL);
  // Without a store every delivery is answered.
  EXPECT_TRUE(accept_message(*registry, "bot", "m1", "botId", "bot"));
  EXPECT_TRUE(accept_message(*registry, "bot", "m1", "botId", "bot"));
  EXPECT_TRUE(registry->events().empty());

  // m1 was accepted twice above, but with no store set nothing was recorded, so the next delivery
  // still counts as the first.
  registry->set_handled_store(std::make_shared<HandledStore>(f.path, f.options));
  EXPECT_TRUE(accept_message(*registry, "bot", "m1", "botId", "bot"));
  EXPECT_TRUE(accept_message(*registry, "bot", "", "botId", "bot"));
  EXPECT_TRUE(accept_message(*registry, "bot", "", "botId", "bot"));
  EXPECT_TRUE(registry->events().empty());
  EXPECT_FALSE(accept_message(*registry, "bot", "m1", "botId", "bot"));
  // Kept in a variable because reading the events also empties the queue.
  const Json events = registry->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["type"], "debug");
  EXPECT_EQ(events[0]["message"], DUPLICATE_SKIPPED_TEXT);
  EXPECT_EQ(events[0]["messageId"], "m1");
  EXPECT_EQ(events[0]["botId"], "bot");
  EXPECT_EQ(events[0]["channel"], "wecom");
}

}  // namespace
}  // namespace ovra::channels

// The claim guard: commit, release, renewal and the guard's drop; the renewal thread joined on
// every path; claims lost to another run reported at commit.
#include <gtest/gtest.h>

#include <thread>

#include "engine/state/incremental.h"
#include "tests/engine/state/state_test_util.h"

namespace vayl {
namespace {

using namespace testing_state;
namespace fs = std::filesystem;

using Local = LocalEntity;

TEST(StateGuard, CommitWithoutRenewalSucceedsAtOnce) {
  RemoteEntity s;
  const MemoryStore* mem = s.store;
  FakeClock& clock = s.clock;
  Result<IncrementalSelection> r = s.select({input("s3://b/raw/a.csv", 3, std::nullopt)});
  ASSERT_TRUE(r.ok());
  int reads = mem->reads, writes = mem->writes;
  clock.advance_seconds(5);
  ASSERT_TRUE(commit_claim_guard(*r->claim_guard, s.cache).ok());
  EXPECT_EQ(mem->reads, reads);       // the first attempt works on the snapshot
  EXPECT_EQ(mem->writes, writes + 1);
  EXPECT_TRUE(clock.pauses().empty());
  EXPECT_TRUE(r->claim_guard->finished());
  EntityState st = parse_entity_state(mem->objects.begin()->second.content).value();
  EXPECT_EQ(st.files.at("s3://b/raw/a.csv"), (EntityFileState{"2024-06-01T00:00:05Z", 3, std::nullopt}));
  EXPECT_EQ(st.files.at("s3://b/raw/a.csv").processed_at, st.updated_at);
}

TEST(StateGuard, AfterARenewalTheCommitConflictsOnceThenSucceeds) {
  Local s;
  std::unique_ptr<ClaimGuard> guard = s.claim("run", {input("local:///in/a"), input("local:///in/b")});
  ASSERT_NE(guard, nullptr);
  s.clock.advance_seconds(300);
  ASSERT_TRUE(renew_claims(s.resolver, s.cache, "orders", "run", guard->snapshot(),
                           guard->claimed_uris(), s.clock).ok());
  EntityState renewed = s.state();
  EXPECT_EQ(renewed.claims.at("local:///in/a").expires_at, "2024-06-01T01:05:00Z");
  EXPECT_EQ(renewed.claims.at("local:///in/a").acquired_at, "2024-06-01T00:00:00Z");
  EXPECT_EQ(s.clock.pauses().size(), 0u);
  ASSERT_TRUE(commit_claim_guard(*guard, s.cache).ok());
  EXPECT_EQ(s.clock.pauses().size(), 1u);  // attempt 0 conflicted on the old token
  EXPECT_EQ(s.state().files.size(), 2u);
}

TEST(StateGuard, ReleaseLeavingNothingDeletesTheFile) {
  Local s;
  std::unique_ptr<ClaimGuard> guard = s.claim("run", {input("local:///in/a")});
  ASSERT_TRUE(fs::exists(s.state_path()));
  ASSERT_TRUE(release_claim_guard(*guard, s.cache).ok());
  EXPECT_TRUE(guard->finished());
  EXPECT_FALSE(fs::exists(s.state_path()));
  guard.reset();  // a finished guard's drop does nothing more
  EXPECT_FALSE(fs::exists(s.state_path()));
}

// Claims of other runs, or of this run id but not written by this selection, stay as they are;
// a commit that finds one of its claims taken over or gone records nothing for it and says so.
TEST(StateGuard, OnlyTheRunsOwnClaimsChangeAndLostOnesAreReported) {
  Local s;
  LoadedEntityState before = s.loaded();
  before.state.claims["local:///in/old-own"] = {"run", "a", "2024-06-01T00:50:00Z"};
  s.put(before);
  std::unique_ptr<ClaimGuard> guard =
      s.claim("run", {input("local:///in/a"), input("local:///in/b"), input("local:///in/c")});
  ASSERT_EQ(guard->claimed_uris().size(), 3u);

  // Another run took over b after expiry; c vanished.
  LoadedEntityState taken = s.loaded();
  taken.state.claims["local:///in/b"] = {"thief", "t", "2024-06-01T02:00:00Z"};
  taken.state.claims.erase("local:///in/c");
  s.put(taken);

  s.clock.advance_seconds(1);
  ASSERT_TRUE(commit_claim_guard(*guard, s.cache).ok());
  EntityState after = s.state();
  EXPECT_EQ(after.files.size(), 1u);
  EXPECT_EQ(after.files.count("local:///in/a"), 1u);
  EXPECT_EQ(after.claims.at("local:///in/b").run_id, "thief");
  EXPECT_EQ(after.claims.at("local:///in/old-own").expires_at, "2024-06-01T00:50:00Z");

  std::vector<LogEvent> logs = CapturedEvents::get().logs();
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].code, "incremental_claim_lost");
  EXPECT_EQ(logs[0].log_level, "warn");
  EXPECT_EQ(logs[0].input, "local:///in/b");
  EXPECT_EQ(logs[0].message,
            "entity.name=orders incremental_mode=file claim lost before commit, file not recorded "
            "as ingested: local:///in/b (now claimed by run thief)");
  EXPECT_EQ(logs[1].message,
            "entity.name=orders incremental_mode=file claim lost before commit, file not recorded "
            "as ingested: local:///in/c (no longer claimed)");

  // Renew and release leave the other claims alone too.
  ASSERT_TRUE(renew_claims(s.resolver, s.cache, "orders", "run", s.loaded(),
                           {"local:///in/b", "local:///in/old-own"}, s.clock).ok());
  ASSERT_TRUE(release_claims(s.resolver, s.cache, "orders", "run", s.loaded(),
                             {"local:///in/b"}, s.clock).ok());
  EntityState last = s.state();
  EXPECT_EQ(last.claims.at("local:///in/b").expires_at, "2024-06-01T02:00:00Z");
  EXPECT_EQ(last.claims.count("local:///in/old-own"), 1u);
}

TEST(StateGuard, DropAfterAFailedCommitReleases) {
  Local s;
  std::unique_ptr<ClaimGuard> guard = s.claim("run", {input("local:///in/a")});
  std::string good = read_text(s.state_path());
  write_text(s.state_path(), "{ not json");
  Status commit = commit_claim_guard(*guard, s.cache);
  ASSERT_FALSE(commit.ok());
  EXPECT_NE(commit.error().display().find("invalid state JSON"), std::string::npos);
  EXPECT_FALSE(guard->finished());
  EXPECT_FALSE(guard->renewing());
  write_text(s.state_path(), good);  // same bytes, a new version token
  guard.reset();
  EXPECT_FALSE(fs::exists(s.state_path()));  // released; nothing left, so deleted
}

TEST(StateGuard, FailedDropReleaseIsSilent) {
  Local s;
  std::unique_ptr<ClaimGuard> guard = s.claim("run", {input("local:///in/a")});
  write_text(s.state_path(), "{ not json");
  guard.reset();  // the release fails on the unreadable file: nothing escapes
  EXPECT_EQ(read_text(s.state_path()), "{ not json");
}

// Waits (bounded) until `done` holds; for events that a background thread brings about.
template <class F>
bool eventually(F&& done) {
  for (int i = 0; i < 1000; ++i) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

TEST(StateGuard, RenewalThreadRenewsAndIsJoinedOnCommit) {
  Local s;
  FakeClock moving;  // the thread renews at the fake time; the interval itself is short
  std::unique_ptr<ClaimGuard> guard =
      s.claim("run", {input("local:///in/a")}, std::chrono::milliseconds(5), &moving);
  ASSERT_TRUE(guard->renewing());
  EXPECT_EQ(live_claim_renewal_threads(), 1u);
  moving.advance_seconds(600);
  ASSERT_TRUE(eventually([&] {
    return s.state().claims.at("local:///in/a").expires_at == "2024-06-01T01:10:00Z";
  }));
  ASSERT_TRUE(commit_claim_guard(*guard, s.cache).ok());
  EXPECT_FALSE(guard->renewing());
  EXPECT_EQ(live_claim_renewal_threads(), 0u);
  EXPECT_EQ(s.state().files.size(), 1u);
}

TEST(StateGuard, RenewalThreadJoinedOnEveryPath) {
  // An error: the commit fails, the thread is stopped all the same. The thread waits an hour
  // between renewals, so no renewal can write a valid state over the damaged file first.
  {
    Local s;
    std::unique_ptr<ClaimGuard> guard = s.claim("run", {input("local:///in/a")}, std::chrono::hours(1));
    write_text(s.state_path(), "[]");
    EXPECT_FALSE(commit_claim_guard(*guard, s.cache).ok());
    EXPECT_EQ(live_claim_renewal_threads(), 0u);
  }
  // An exception while the caller holds the guard.
  {
    Local s;
    try {
      std::unique_ptr<ClaimGuard> guard = s.claim("run", {input("local:///in/a")}, std::chrono::milliseconds(1));
      EXPECT_EQ(live_claim_renewal_threads(), 1u);
      throw std::runtime_error("entity failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(live_claim_renewal_threads(), 0u);
    EXPECT_FALSE(fs::exists(s.state_path()));  // the drop released the claim
  }
  // The observer throws while the selection sends its warnings: the claims just written are
  // released and the thread joined before the exception leaves the selection.
  {
    Local s;
    LoadedEntityState st = s.loaded();
    st.state.files["local:///in/old"] = {"p", 1, std::nullopt};
    s.put(st);
    CapturedEvents::get().throw_on_next();
    EXPECT_THROW((void)select_incremental_inputs("run", false, s.resolver, s.cache, s.entity,
                                                 {input("local:///in/old", 2), input("local:///in/new")},
                                                 StateTiming{&s.clock, std::chrono::milliseconds(1)}),
                 std::runtime_error);
    EXPECT_EQ(live_claim_renewal_threads(), 0u);
    EXPECT_TRUE(s.state().claims.empty());
  }
}

}  // namespace
}  // namespace vayl

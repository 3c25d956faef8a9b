// Incremental selection: skips, claims, expiry, conflicts with bounded retries, full refresh.
#include <gtest/gtest.h>

#include "engine/state/incremental.h"
#include "tests/engine/state/state_test_util.h"

namespace vayl {
namespace {

using namespace testing_state;
namespace fs = std::filesystem;

using LocalSetup = LocalEntity;

// Drives incremental selection end to end: the fixture's select sorts inputs into ones to process
// and ones to skip against the stored state, writes claims for the former, and returns a guard.
// Passing that guard to commit_claim_guard turns the claims into file records. LocalSetup tests
// inspect the state on disk, while RemoteEntity tests use an in-memory store that counts reads and
// writes and can be made to conflict. Time comes from a fake clock, so expiry, timestamps and
// retry pauses are exact.
std::vector<std::string> uris_of(const std::vector<InputFile>& files) {
  std::vector<std::string> out;
  for (const InputFile& f : files) out.push_back(f.uri);
  return out;
}

TEST(StateSelection, OtherModesPassEverythingThroughAndTouchNoState) {
  for (IncrementalMode mode : {IncrementalMode::None, IncrementalMode::Archive, IncrementalMode::Row}) {
    for (bool full_refresh : {false, true}) {
      LocalSetup s;
      s.entity.incremental_mode = mode;
      Result<IncrementalSelection> r = s.select("run", {input("local:///a"), input("local:///b")}, full_refresh);
      ASSERT_TRUE(r.ok());
      EXPECT_EQ(r->claim_guard, nullptr);
      EXPECT_EQ(uris_of(r->inputs), (std::vector<std::string>{"local:///a", "local:///b"}));
      EXPECT_TRUE(r->skipped.empty());
      // Not even the state directory may appear, so these modes leave no trace beside the source.
      EXPECT_FALSE(fs::exists(s.dir.path() / "in" / ".vayl"));
    }
  }
}

TEST(StateSelection, EmptyInputListReadsNothing) {
  RemoteEntity s;
  const MemoryStore* mem = s.store;
  Result<IncrementalSelection> r = s.select({});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->claim_guard, nullptr);
  EXPECT_TRUE(r->inputs.empty() && r->skipped.empty());
  // Neither counter can go below zero, so a zero sum rules out both kinds of access.
  EXPECT_EQ(mem->reads + mem->writes, 0);
}

TEST(StateSelection, SecondRunSkipsIngestedAndReportsChangedFiles) {
  LocalSetup s;
  {
    // The inner scope ends the first result, guard included, before the second run selects.
    Result<IncrementalSelection> first = s.select(
        "run-1", {input("local:///in/a.csv", 100, std::nullopt), input("local:///in/b.csv", 5),
                  input("local:///in/c.csv", 7)});
    ASSERT_TRUE(first.ok()) << first.error().display();
    ASSERT_NE(first->claim_guard, nullptr);
    EXPECT_EQ(first->inputs.size(), 3u);
    EntityState claimed = s.state();
    ASSERT_EQ(claimed.claims.size(), 3u);
    EXPECT_EQ(claimed.claims.at("local:///in/b.csv").run_id, "run-1");
    EXPECT_EQ(claimed.claims.at("local:///in/b.csv").acquired_at, "2024-06-01T00:00:00Z");
    // A claim lasts one hour from the moment it is taken: 00:00:00 gives 01:00:00.
    EXPECT_EQ(claimed.claims.at("local:///in/b.csv").expires_at, "2024-06-01T01:00:00Z");
    // Moving the clock separates commit time from claim time, so the 00:00:10 stamps below can
    // only come from the commit.
    s.clock.advance_seconds(10);
    ASSERT_TRUE(commit_claim_guard(*first->claim_guard, s.cache).ok());
  }
  EntityState committed = s.state();
  EXPECT_TRUE(committed.claims.empty());
  ASSERT_EQ(committed.files.size(), 3u);
  EXPECT_EQ(committed.files.at("local:///in/a.csv"),
            (EntityFileState{"2024-06-01T00:00:10Z", 100, std::nullopt}));
  EXPECT_EQ(committed.updated_at, "2024-06-01T00:00:10Z");

  // Unchanged (also with both mtimes absent), changed size, changed mtime to absent, and new.
  Result<IncrementalSelection> second = s.select(
      "run-2", {input("local:///in/a.csv", 100, std::nullopt), input("local:///in/b.csv", 6),
                input("local:///in/c.csv", 7, std::nullopt), input("local:///in/d.csv", 1)});
  ASSERT_TRUE(second.ok());
  // Changed files are not processed again. Only d.csv, which has no record, is selected; b.csv and
  // c.csv are skipped with a warning.
  EXPECT_EQ(uris_of(second->inputs), (std::vector<std::string>{"local:///in/d.csv"}));
  const std::string prefix =
      "entity.name=orders incremental_mode=file skipping previously ingested file with changed metadata: ";
  // Size and mtime are both compared. b.csv differs by size (5 to 6), c.csv only by its mtime
  // going from present to absent, and a.csv matches because absent equals absent.
  std::vector<SkippedInput> expected = {
      {"local:///in/a.csv", "already_ingested", std::nullopt},
      {"local:///in/b.csv", "already_ingested_changed",
       prefix + "local:///in/b.csv (recorded size=Some(5), mtime=Some(\"2024-05-01T08:30:00Z\"); "
                "current size=Some(6), mtime=Some(\"2024-05-01T08:30:00Z\"))"},
      {"local:///in/c.csv", "already_ingested_changed",
       prefix + "local:///in/c.csv (recorded size=Some(7), mtime=Some(\"2024-05-01T08:30:00Z\"); "
                "current size=Some(7), mtime=None)"},
  };
  EXPECT_EQ(second->skipped, expected);
  std::vector<LogEvent> logs = CapturedEvents::get().logs();
  // One event each for b.csv and c.csv; the unchanged a.csv is skipped silently.
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_EQ(logs[0].log_level, "warn");
  EXPECT_EQ(logs[0].code, "incremental_file_changed");
  EXPECT_EQ(logs[0].run_id, "run-2");
  EXPECT_EQ(logs[0].entity, "orders");
  EXPECT_EQ(logs[0].input, "local:///in/b.csv");
  EXPECT_EQ(logs[0].message, *expected[1].warning);
}

TEST(StateSelection, LiveClaimsBlockAnyRunExpiredOnesDoNot) {
  LocalSetup s;
  EntityState st = empty_entity_state("orders");
  // The clock stands at 00:00:00, so one second of remaining life is enough to block. The
  // acquired_at value "x" is no date, yet the claim still blocks: only the expiry decides.
  st.claims["local:///in/live-other"] = {"other", "x", "2024-06-01T00:00:01Z"};
  // The +00:00 spelling has to be understood as a time. If it were treated like the unreadable
  // "soon" below, this claim would count as expired.
  st.claims["local:///in/live-own"] = {"me", "x", "2024-06-01T00:30:00+00:00"};
  // Expiry equal to the current time already counts as expired, so the boundary belongs to the new
  // run.
  st.claims["local:///in/at-now"] = {"other", "x", "2024-06-01T00:00:00Z"};
  // An expiry that cannot be read as a date does not block, otherwise such a claim could hold its
  // file forever.
  st.claims["local:///in/not-a-date"] = {"other", "x", "soon"};
  s.put_state(st);
  Result<IncrementalSelection> r = s.select(
      "me", {input("local:///in/live-other"), input("local:///in/live-own"), input("local:///in/at-now"),
             input("local:///in/not-a-date"), input("local:///in/at-now")});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(uris_of(r->inputs), (std::vector<std::string>{"local:///in/at-now", "local:///in/not-a-date"}));
  ASSERT_EQ(r->skipped.size(), 3u);
  EXPECT_EQ(r->skipped[0].input_file, "local:///in/live-other");
  EXPECT_EQ(r->skipped[0].skip_reason, "active_claim");
  EXPECT_EQ(*r->skipped[0].warning,
            "entity.name=orders incremental_mode=file skipping file claimed by another active run: "
            "local:///in/live-other");
  EXPECT_EQ(r->skipped[1].input_file, "local:///in/live-own");  // the run's own id blocks too
  EXPECT_EQ(r->skipped[2].input_file, "local:///in/at-now");    // listed twice: processed once
  // The repeated at-now input is reported as well, so each of the three skips logs its own event.
  EXPECT_EQ(CapturedEvents::get().logs().size(), 3u);
  EXPECT_EQ(CapturedEvents::get().logs()[0].code, "incremental_file_claimed");
  EntityState after = s.state();
  // Expired claims are taken over under this run's id, while the live claim of the other run stays
  // as it was.
  EXPECT_EQ(after.claims.at("local:///in/at-now").run_id, "me");
  EXPECT_EQ(after.claims.at("local:///in/not-a-date").run_id, "me");
  EXPECT_EQ(after.claims.at("local:///in/live-other").run_id, "other");
}

TEST(StateSelection, NothingLeftToClaimWritesBackWithoutExpiredClaims) {
  LocalSetup s;
  EntityState st = empty_entity_state("orders");
  st.updated_at = "2020-01-01T00:00:00Z";
  st.files["local:///in/a"] = {"p", 10, "2024-05-01T08:30:00Z"};
  // This claim ran out a day before the clock's time and belongs to a file that is not among the
  // inputs, so it can only vanish through general pruning.
  st.claims["local:///in/z"] = {"gone", "x", "2024-05-31T00:00:00Z"};
  s.put_state(st);
  Result<IncrementalSelection> r = s.select("run", {input("local:///in/a")});
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->claim_guard, nullptr);
  EXPECT_TRUE(r->inputs.empty());
  EntityState after = s.state();
  EXPECT_TRUE(after.claims.empty());
  // Pruning claims is not an ingest: the state is rewritten but keeps its old updated_at.
  EXPECT_EQ(after.updated_at, "2020-01-01T00:00:00Z");
  EXPECT_EQ(after.files, st.files);
}

TEST(StateSelection, BackoffBounds) {
  // A whole number of seconds, so the nanos added below are exactly the sub-second part the pause
  // is derived from.
  const std::int64_t base = 1'717'200'000'000'000'000;
  // Indexed by attempt: the cap starts at 50 ms and doubles until it is held at 2000, where
  // attempt 7 would otherwise reach 3200.
  const unsigned caps[] = {0, 50, 100, 200, 400, 800, 1600, 2000, 2000};
  for (unsigned attempt = 1; attempt <= 8; ++attempt) {
    for (std::int64_t nanos : {0ll, 1ll, 49ll, 50ll, 51ll, 123456789ll, 999999999ll}) {
      FakeClock clock(base + nanos);
      std::chrono::milliseconds pause = retry_backoff_pause(attempt, clock);
      // The remainder is taken by cap plus one, so the cap itself is reachable. On attempt 1, 50
      // nanos give 50 ms and 51 nanos wrap to 0.
      EXPECT_EQ(pause.count(), static_cast<std::int64_t>(nanos % (caps[attempt] + 1)))
          << "attempt " << attempt << " nanos " << nanos;
    }
  }
  // A clock before the epoch must not produce a negative pause.
  FakeClock before_epoch(-5);
  EXPECT_EQ(retry_backoff_pause(3, before_epoch).count(), 0);
  EXPECT_EQ(retry_backoff_pause(0, FakeClock(base + 999)).count(), 0);
}

TEST(StateSelection, EightConflictsEndTheSelectionAfterSevenPauses) {
  for (bool full_refresh : {false, true}) {
    // With 1000 conflicts queued, far more than the eight tries, no write can succeed.
    RemoteEntity s(1000, 1'717'200'000'987'654'321);
    const MemoryStore* mem = s.store;
    FakeClock& clock = s.clock;
    Result<IncrementalSelection> r = s.select({input("s3://b/raw/a.csv")}, full_refresh);
    ASSERT_FALSE(r.ok());
    const CoreError* core = core_error_of(r.error());
    ASSERT_NE(core, nullptr);
    EXPECT_EQ(core->kind(), CoreErrorKind::Config);
    EXPECT_FALSE(core->entity().has_value());
    EXPECT_EQ(r.error().display(),
              full_refresh ? "entity.name=orders full-refresh state write conflicted after 8 retries"
                           : "entity.name=orders incremental state update conflicted after 8 retries");
    EXPECT_EQ(mem->writes, 8);
    std::vector<std::chrono::milliseconds> pauses = clock.pauses();
    // Pauses fall between tries, so there is none after the eighth write.
    ASSERT_EQ(pauses.size(), 7u);
    std::int64_t total = 0;
    for (size_t i = 0; i < pauses.size(); ++i) {
      // The same caps as in BackoffBounds: i = 0 allows 50 ms, and i = 6 gives 3200, cut to 2000.
      EXPECT_LE(pauses[i].count(), std::min<std::int64_t>(25ll << (i + 1), 2000));
      total += pauses[i].count();
    }
    // The sum of the seven caps: 50 + 100 + 200 + 400 + 800 + 1600 + 2000.
    EXPECT_LE(total, 5150);
    EXPECT_TRUE(mem->objects.empty());  // no claim of this run remains
  }
}

TEST(StateSelection, ConflictThenSuccessReadsAfresh) {
  RemoteEntity s(2);
  const MemoryStore* mem = s.store;
  Result<IncrementalSelection> r = s.select({input("s3://b/raw/a.csv")});
  ASSERT_TRUE(r.ok()) << r.error().display();
  // Two conflicts and one success make three rounds, and each round reads again, because a retry
  // with the old version would only conflict once more.
  EXPECT_EQ(mem->reads, 3);
  EXPECT_EQ(mem->writes, 3);
  ASSERT_NE(r->claim_guard, nullptr);
  // The guard must hold the version of the write that succeeded, since the commit is conditional
  // on it.
  EXPECT_EQ(r->claim_guard->snapshot().version, mem->objects.begin()->second.version);
  EXPECT_TRUE(commit_claim_guard(*r->claim_guard, s.cache).ok());
}

TEST(StateSelection, FullRefreshDropsOtherClaimsAndWarns) {
  LocalSetup s;
  EntityState st = empty_entity_state("orders");
  st.files["local:///in/old"] = {"p", 1, std::nullopt};
  st.claims["local:///in/x"] = {"other", "a", "2024-06-01T00:10:00Z"};
  st.claims["local:///in/y"] = {"other", "a", "2024-06-01T00:10:00Z"};
  // Neither this expired claim nor the run's own claim on w counts towards the warning, which
  // reports only the two live claims of the other run.
  st.claims["local:///in/z"] = {"expired", "a", "2024-05-01T00:10:00Z"};
  st.claims["local:///in/w"] = {"me", "a", "2024-06-01T00:10:00Z"};
  s.put_state(st);
  Result<IncrementalSelection> r = s.select("me", {input("local:///in/old"), input("local:///in/x")}, true);
  ASSERT_TRUE(r.ok());
  ASSERT_NE(r->claim_guard, nullptr);
  EXPECT_TRUE(r->claim_guard->full_refresh());
  // A full refresh ignores both the record of old and the live claim on x, so both inputs are
  // processed.
  EXPECT_EQ(r->inputs.size(), 2u);
  EXPECT_TRUE(r->skipped.empty());
  EntityState after = s.state();
  // Selection leaves the old records in place; they are replaced only by the commit, so a run that
  // stops before it has not lost them.
  EXPECT_EQ(after.files, st.files);
  ASSERT_EQ(after.claims.size(), 2u);
  EXPECT_EQ(after.claims.at("local:///in/x").run_id, "me");
  std::vector<LogEvent> logs = CapturedEvents::get().logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].code, "full_refresh_claims_dropped");
  EXPECT_EQ(logs[0].log_level, "warn");
  EXPECT_EQ(logs[0].message, "entity.name=orders full refresh dropped 2 live claims of run other");

  // The commit leaves exactly this run's files.
  ASSERT_TRUE(commit_claim_guard(*r->claim_guard, s.cache).ok());
  EntityState done = s.state();
  EXPECT_EQ(done.files.size(), 2u);
  EXPECT_EQ(done.files.count("local:///in/old"), 1u);
  EXPECT_NE(done.files.at("local:///in/old").processed_at, "p");
  EXPECT_TRUE(done.claims.empty());
}

TEST(StateSelection, FullRefreshOverNoInputs) {
  LocalSetup s;
  EntityState st = empty_entity_state("orders");
  st.files["local:///in/old"] = {"p", 1, std::nullopt};
  s.put_state(st);
  Result<IncrementalSelection> r = s.select("me", {}, true);
  ASSERT_TRUE(r.ok());
  // Unlike an ordinary selection with nothing to claim, a full refresh returns a guard even here,
  // because its commit still has to clear the old records.
  ASSERT_NE(r->claim_guard, nullptr);
  EXPECT_TRUE(r->claim_guard->claimed_uris().empty());
  EXPECT_EQ(s.state().files, st.files);
  // Its commit empties `files`; with no claims left the file goes.
  ASSERT_TRUE(commit_claim_guard(*r->claim_guard, s.cache).ok());
  EXPECT_FALSE(fs::exists(s.state_path()));
}

}  // namespace
}  // namespace vayl

#include "archive/url/multi_server.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "archive/url/url_test_util.h"
#include "testing/collector/collector.h"

namespace Halvorn::URL {
namespace {

using collector::Reply;
using testing_util::RecordingCallback;

TEST(MovingAverage, MeanOfTheLastSamples) {
  Halvorn::MovingAverage a(3);
  a.Add(3);
  EXPECT_DOUBLE_EQ(a.mean(), 3);
  a.Add(6);
  EXPECT_DOUBLE_EQ(a.mean(), 4.5);
  a.Add(9);
  a.Add(12);  // replaces the 3
  EXPECT_DOUBLE_EQ(a.mean(), 9);
  EXPECT_EQ(a.count(), 4);
}

TEST(ScoreServer, Formula) {
  ServerEntry unused;
  EXPECT_DOUBLE_EQ(ScoreServer(unused, 0, 1000), kUnusedServerScore);

  // Half the requests failed, a mean latency of half the scale, throughput at 40 % of the best.
  ServerEntry e;
  e.requests = 10;
  e.errors = 5;
  e.latency.Add(500.0 * 1e6);
  e.throughput.Add(400);
  EXPECT_NEAR(ScoreServer(e, 1000, 1000), 0.6 * 100 * 0.6 * 1.1 * (0.4 + 0.1), 1e-9);
  // No throughput measured counts as the best; a latency beyond the scale as the worst.
  ServerEntry slow;
  slow.requests = 2;
  slow.timeouts = 1;
  slow.latency.Add(5000.0 * 1e6);
  EXPECT_NEAR(ScoreServer(slow, 1000, 1000), 0.1 * 100 * 1.1 * 0.6 * 1.1, 1e-9);
  // Throughput but no best known yet.
  e.throughput.Add(400);
  EXPECT_NEAR(ScoreServer(e, 0, 1000), 0.6 * 100 * 0.6 * 1.1 * 0.1, 1e-9);
}

TEST(ServerList, RescoreSortsByScoreTimesRank) {
  Halvorn::Lock::RefCountedPtr<ServerList> list(new ServerList());
  for (int i = 0; i < 6; ++i) list->AddServer("http://s" + std::to_string(i) + "/");
  list->AddServer("http://s0/");  // once only
  EXPECT_EQ(list->ServerCount(), 6u);
  list->CountRequest("http://s3/");
  list->CountError("http://s3/");
  list->SeedRandom(5);
  for (int round = 0; round < 20; ++round) {
    list->Rescore();
    const std::vector<ServerEntry> servers = list->Servers();
    ASSERT_EQ(servers.size(), 6u);
    for (size_t i = 1; i < servers.size(); ++i) {
      EXPECT_GE(ScoreServer(servers[i - 1], 0, 1000) * servers[i - 1].rank,
                ScoreServer(servers[i], 0, 1000) * servers[i].rank);
    }
  }
  ServerEntry found;
  ASSERT_TRUE(list->FindServer("http://s3/", &found));
  EXPECT_EQ(found.errors, 1);
  EXPECT_FALSE(list->FindServer("http://s3", &found));
}

// Three servers on the collector; the order the next multi-server request takes is read from a
// twin list with the same seed.
class MultiServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (auto& s : servers_) s = std::make_unique<collector::Collector>();
    list_.Assign(new ServerList());
    Halvorn::Lock::RefCountedPtr<ServerList> twin(new ServerList());
    for (auto& s : servers_) {
      list_->AddServer(s->BaseUrl() + "/base/");
      twin->AddServer(s->BaseUrl() + "/base/");
    }
    list_->SeedRandom(11);
    twin->SeedRandom(11);
    twin->Rescore();
    for (const ServerEntry& e : twin->Servers()) {
      for (auto& s : servers_) {
        if (e.url == s->BaseUrl() + "/base/") order_.push_back(s.get());
      }
    }
    ASSERT_EQ(order_.size(), 3u);
  }
  std::string UrlOf(collector::Collector* s) { return s->BaseUrl() + "/base/"; }
  ServerEntry Entry(collector::Collector* s) {
    ServerEntry e;
    EXPECT_TRUE(list_->FindServer(UrlOf(s), &e));
    return e;
  }

  std::unique_ptr<collector::Collector> servers_[3];
  std::vector<collector::Collector*> order_;
  Halvorn::Lock::RefCountedPtr<ServerList> list_;
};

TEST_F(MultiServerTest, SlowFirstServerIsOvertakenAfterOneSecond) {
  order_[0]->SetReply("/base/data/file.0", Reply(200, {}, "from-first"));
  Reply slow(200, {}, "from-first");
  slow.delay = std::chrono::milliseconds(1500);
  order_[0]->SetReply("/base/data/file.0", slow);
  order_[1]->SetReply("/base/data/file.0", Reply(200, {}, "from-second"));
  order_[2]->SetReply("/base/data/file.0", Reply(200, {}, "from-third"));

  auto cb = std::make_shared<RecordingCallback>(10000);
  ASSERT_TRUE(SendMultiServerRequest(list_.get(), "data/file.0", cb));
  EXPECT_EQ(cb->result(), URL_SUCCESS);
  EXPECT_EQ(cb->Body(), "from-second");
  EXPECT_EQ(cb->completions.load(), 1);
  ASSERT_EQ(order_[0]->RequestCount(), 1u);
  ASSERT_EQ(order_[1]->RequestCount(), 1u);
  EXPECT_EQ(order_[2]->RequestCount(), 0u);
  EXPECT_EQ(order_[0]->Requests()[0].path, "/base/data/file.0");
  const auto gap = order_[1]->Requests()[0].received - order_[0]->Requests()[0].received;
  EXPECT_GE(gap, std::chrono::milliseconds(900));
  EXPECT_LT(gap, std::chrono::milliseconds(1450));

  EXPECT_EQ(Entry(order_[0]).timeouts, 1);
  EXPECT_EQ(Entry(order_[0]).requests, 1);
  EXPECT_EQ(Entry(order_[1]).timeouts, 0);
  EXPECT_EQ(Entry(order_[1]).requests, 1);
  EXPECT_GT(Entry(order_[1]).throughput.mean(), 0);
  EXPECT_GT(Entry(order_[1]).latency.mean(), 0);
  EXPECT_EQ(Entry(order_[2]).requests, 0);
  // The detached attempt still ends and still feeds the statistics of its server, but its bytes
  // never reach the caller.
  for (int i = 0; i < 500 && Entry(order_[0]).latency.count() == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(Entry(order_[0]).latency.count(), 1);
  EXPECT_EQ(cb->Body(), "from-second");
}

TEST_F(MultiServerTest, AnAnswerEndsTheFailover) {
  // The first server answers 404 at once: that is its answer, nothing else is tried, and the
  // server counts an error. The next request starts on a server not used yet.
  for (auto* s : order_) s->SetDefaultReply(Reply(404));
  auto cb = std::make_shared<RecordingCallback>();
  ASSERT_TRUE(SendMultiServerRequest(list_.get(), "/x", cb));
  EXPECT_EQ(cb->result(), URL_NOT_FOUND);
  EXPECT_EQ(order_[0]->RequestCount(), 1u);
  EXPECT_EQ(order_[1]->RequestCount() + order_[2]->RequestCount(), 0u);
  EXPECT_EQ(Entry(order_[0]).errors, 1);

  auto again = std::make_shared<RecordingCallback>();
  ASSERT_TRUE(SendMultiServerRequest(list_.get(), "/x", again));
  EXPECT_EQ(order_[0]->RequestCount(), 1u);
  EXPECT_EQ(order_[1]->RequestCount() + order_[2]->RequestCount(), 1u);
  list_->ClearUsed();
}

TEST_F(MultiServerTest, AbsoluteUrlsGoStraightThere) {
  collector::Collector direct;
  direct.SetDefaultReply(Reply(200, {}, "direct"));
  for (const char* scheme : {"http://", "HTTP://"}) {
    auto cb = std::make_shared<RecordingCallback>();
    const std::string url = std::string(scheme) + direct.BaseUrl().substr(7) + "/abs";
    ASSERT_TRUE(SendMultiServerRequest(list_.get(), url, cb));
    EXPECT_EQ(cb->Body(), "direct");
  }
  // An https URL is absolute too: it is not joined onto a server's base (the request fails on
  // the plain server, but reaches no server of the list).
  auto cb = std::make_shared<RecordingCallback>(300);
  SendMultiServerRequest(list_.get(), "https://" + direct.BaseUrl().substr(7) + "/tls", cb);
  for (auto* s : order_) EXPECT_EQ(s->RequestCount(), 0u);
  EXPECT_EQ(direct.RequestCount(), 2u);
  // Without a list or servers the URL must be absolute itself.
  EXPECT_FALSE(SendMultiServerRequest(nullptr, "data/file.0", std::make_shared<RecordingCallback>()));
  Halvorn::Lock::RefCountedPtr<ServerList> empty(new ServerList());
  EXPECT_FALSE(SendMultiServerRequest(empty.get(), "data/file.0", std::make_shared<RecordingCallback>()));
}

TEST_F(MultiServerTest, HostHeaderOfTheServer) {
  Halvorn::Lock::RefCountedPtr<ServerList> list(new ServerList());
  list->AddServer(UrlOf(order_[0]), "cdn.example.invalid");
  auto cb = std::make_shared<RecordingCallback>();
  cb->SetHeader("X-Caller", "kept");
  cb->SetRange(0, 0);
  order_[0]->SetDefaultReply(Reply(206, {{"Content-Range", "bytes 0-0/10"}}, "a"));
  ASSERT_TRUE(SendMultiServerRequest(list.get(), "f", cb));
  EXPECT_EQ(cb->Body(), "a");
  const collector::Request r = order_[0]->Requests()[0];
  EXPECT_EQ(r.HeaderValue("Host"), "cdn.example.invalid");
  EXPECT_EQ(r.HeaderValue("X-Caller"), "kept");
  EXPECT_EQ(r.HeaderValue("Range"), "bytes=0-0");
}

// Each thread's requests keep their own set of servers tried: a request from another thread
// (another file, a range fetched ahead) neither marks a server tried nor forgets the ones this
// thread tried, so a retry here still moves on to the server not tried yet.
TEST(ServerListUsed, EachThreadHasItsOwnServersTried) {
  Halvorn::Lock::RefCountedPtr<ServerList> list(new ServerList());
  list->AddServer("http://a.invalid/");
  list->AddServer("http://b.invalid/");
  size_t start = 9;
  const std::vector<ServerEntry> order = list->OrderForRequest(&start);
  ASSERT_EQ(start, 0u);
  list->MarkUsed(order[0].url);
  std::thread other([&] {
    size_t otherStart = 9;
    const std::vector<ServerEntry> seen = list->OrderForRequest(&otherStart);
    EXPECT_EQ(seen[otherStart].url, seen[0].url);  // nothing tried by this thread
    list->MarkUsed(seen[0].url == order[0].url ? seen[1].url : seen[0].url);
    list->ClearUsed();
  });
  other.join();
  const std::vector<ServerEntry> now = list->OrderForRequest(&start);
  EXPECT_NE(now[start].url, order[0].url);
  list->ClearUsed();
  list->OrderForRequest(&start);
  EXPECT_EQ(start, 0u);
}

}  // namespace
}  // namespace Halvorn::URL

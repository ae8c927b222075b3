// Each request of the exporter has a deadline, whatever the client does: a
// connection that sends nothing, or trickles its request a byte every 3 s,
// is closed once its deadline (10 s) passes and counted; a connection kept
// alive after an answer may stay idle longer, and scrapes are answered
// throughout. Real deadlines, so labelled long.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "connection.h"
#include "exporter_run.h"

namespace qvnexptest {
namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kRequestDeadline = std::chrono::seconds(10);

TEST(SlowClientTest, ConnectionsThatMissTheirDeadlineAreClosedAndCounted) {
  Exporter exporter({});
  Connection silent(exporter.port());
  Connection trickling(exporter.port());
  Connection kept_alive(exporter.port());
  ASSERT_TRUE(silent.connected() && trickling.connected() && kept_alive.connected());
  ASSERT_TRUE(kept_alive.send(get_request("/health")));
  ASSERT_EQ(kept_alive.answer().status, 200);
  const Clock::time_point start = Clock::now();

  std::atomic<bool> cut{false};
  std::thread trickle([&] {
    const std::string request = get_request("/metrics");
    for (size_t at = 0; at < request.size() && !cut; ++at) {
      if (!trickling.send(request.substr(at, 1))) break;
      cut = trickling.closed_within(std::chrono::seconds(3));
    }
  });
  // Scrapes are answered all along.
  while (Clock::now() < start + kRequestDeadline - std::chrono::seconds(1)) {
    EXPECT_EQ(exporter.get("/metrics").status, 200);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  EXPECT_TRUE(silent.closed_within(std::chrono::seconds(3))) << "the silent connection stayed";
  trickle.join();
  EXPECT_TRUE(cut) << "the trickling connection stayed";
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  EXPECT_LT(took, 12);

  // The kept-alive connection, idle as long, is still served.
  ASSERT_TRUE(kept_alive.send(get_request("/metrics")));
  const Answer answer = kept_alive.answer();
  ASSERT_EQ(answer.status, 200);
  std::string error;
  const std::optional<Metrics> metrics = parse_metrics(answer.body, &error);
  ASSERT_TRUE(metrics) << error;
  EXPECT_EQ(metrics->value("qvngpu_exporter_http_deadline_exceeded_total"), 2);
}

}  // namespace
}  // namespace qvnexptest

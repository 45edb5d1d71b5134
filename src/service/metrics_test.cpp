/*
 * Pins the registry's exposition text and counting rules. The tests fill a registry through its
 * public calls, then compare render() with literal text, whole or by one line, or read a sample
 * back with value(). Answer counting runs without a network: ObservedServer keeps the observer
 * that countAnswers installs, and the tests call it by hand with routes and statuses. Registries
 * are not shared between tests, but the build version is held outside them and stays set for later
 * tests in the process.
 */
#include "service/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <stdexcept>
#include <thread>
#include <vector>

namespace kolta {
namespace {

TEST(Metrics, RendersFamiliesInNameOrderWithHelpAndType) {
  Metrics m;
  // Declared in reverse name order, and kind x is counted before kind a, so the sorted output
  // cannot come from insertion order.
  m.counter("kolta_b_total", "Second family.", {"kind"});
  m.counter("kolta_a_total", "First family.");
  m.gauge("kolta_c", "A gauge.", {"status"});
  m.add("kolta_b_total", {{"kind", "x"}});
  // Lands on the same sample as the add before it: 1 + 2 gives the 3 expected below.
  m.add("kolta_b_total", {{"kind", "x"}}, 2);
  m.add("kolta_b_total", {{"kind", "a"}});
  m.set("kolta_c", {{"status", "busy"}}, 0.25);
  EXPECT_EQ(m.render(),
            "# HELP kolta_a_total First family.\n"
            "# TYPE kolta_a_total counter\n"
            "kolta_a_total 0\n"
            "# HELP kolta_b_total Second family.\n"
            "# TYPE kolta_b_total counter\n"
            "kolta_b_total{kind=\"a\"} 1\n"
            "kolta_b_total{kind=\"x\"} 3\n"
            "# HELP kolta_c A gauge.\n"
            "# TYPE kolta_c gauge\n"
            "kolta_c{status=\"busy\"} 0.25\n");
  EXPECT_EQ(m.value("kolta_b_total", {{"kind", "x"}}), 3);
  EXPECT_EQ(m.value("kolta_b_total", {{"kind", "none"}}), 0);
}

TEST(Metrics, HistogramsCountIntoCumulativeBuckets) {
  Metrics m;
  // Bounds and observations are exact in binary, so the expected sum is too: 0.0625 + 0.125 + 0.5
  // + 3 = 3.6875.
  m.histogram("kolta_wait_seconds", "Waits.", {"kind"}, {0.125, 1});
  MetricHistogram h = m.histogramSample("kolta_wait_seconds", {{"kind", "a"}});
  // 0.125 equals a bound and belongs to that bucket, as le means less or equal. The buckets hold
  // 2, 1 and 1 on their own, which render() adds up to 2, 3 and 4.
  for (double v : {0.0625, 0.125, 0.5, 3.0}) h.observe(v);
  m.histogram("kolta_idle_seconds", "Idle.");
  EXPECT_EQ(m.render(),
            "# HELP kolta_idle_seconds Idle.\n"
            "# TYPE kolta_idle_seconds histogram\n"
            "kolta_idle_seconds_bucket{le=\"0.005\"} 0\n"
            "kolta_idle_seconds_bucket{le=\"0.01\"} 0\n"
            "kolta_idle_seconds_bucket{le=\"0.025\"} 0\n"
            "kolta_idle_seconds_bucket{le=\"0.05\"} 0\n"
            "kolta_idle_seconds_bucket{le=\"0.1\"} 0\n"
            "kolta_idle_seconds_bucket{le=\"0.25\"} 0\n"
            "kolta_idle_seconds_bucket{le=\"0.5\"} 0\n"
            "kolta_idle_seconds_bucket{le=\"1\"} 0\n"
            "kolta_idle_seconds_bucket{le=\"2.5\"} 0\n"
            "kolta_idle_seconds_bucket{le=\"5\"} 0\n"
            "kolta_idle_seconds_bucket{le=\"10\"} 0\n"
            "kolta_idle_seconds_bucket{le=\"+Inf\"} 0\n"
            "kolta_idle_seconds_sum 0\n"
            "kolta_idle_seconds_count 0\n"
            "# HELP kolta_wait_seconds Waits.\n"
            "# TYPE kolta_wait_seconds histogram\n"
            "kolta_wait_seconds_bucket{kind=\"a\",le=\"0.125\"} 2\n"
            "kolta_wait_seconds_bucket{kind=\"a\",le=\"1\"} 3\n"
            "kolta_wait_seconds_bucket{kind=\"a\",le=\"+Inf\"} 4\n"
            "kolta_wait_seconds_sum{kind=\"a\"} 3.6875\n"
            "kolta_wait_seconds_count{kind=\"a\"} 4\n");
}

TEST(Metrics, EveryAnswerEndsWithTheBuildVersion) {
  Metrics m;
  m.counter("kolta_a_total", "A.");
  // The quote inside the version must come out escaped in the label. The version has to be set
  // before serveMetrics, which appends its family after the registry's own text.
  setMetricsBuildVersion("1.2.3+4.gabc\"x");
  net::ServerRequest req;
  req.method = "GET";
  net::ServerResponse resp;
  serveMetrics(m, req, resp);
  EXPECT_EQ(resp.body,
            "# HELP kolta_a_total A.\n"
            "# TYPE kolta_a_total counter\n"
            "kolta_a_total 0\n"
            "# HELP kolta_build_info The running kolta's version.\n"
            "# TYPE kolta_build_info gauge\n"
            "kolta_build_info{version=\"1.2.3+4.gabc\\\"x\"} 1\n");
}

TEST(Metrics, LabelValuesAndHelpAreEscapedAndLabelOrderDoesNotMatter) {
  Metrics m;
  m.counter("kolta_x_total", "Back\\slash and\nnewline.", {"a", "b"});
  // One label set given in two orders must reach one sample, hence a single line with 2. The value
  // holds a quote, a backslash and a newline; each becomes a two-character escape, which keeps the
  // sample on one line.
  m.add("kolta_x_total", {{"b", "q\"uote\\\n"}, {"a", "1"}});
  m.add("kolta_x_total", {{"a", "1"}, {"b", "q\"uote\\\n"}});
  EXPECT_EQ(m.render(),
            "# HELP kolta_x_total Back\\\\slash and\\nnewline.\n"
            "# TYPE kolta_x_total counter\n"
            "kolta_x_total{a=\"1\",b=\"q\\\"uote\\\\\\n\"} 2\n");
}

TEST(Metrics, ValuesReadBackExactly) {
  // The text is a short decimal form that still parses back to the same double: 0.1 stays 0.1,
  // while 1.0 / 3 needs sixteen digits. Whole numbers such as 7 carry no decimal point.
  struct Case {
    double value;
    const char* text;
  } cases[] = {{0, "0"},
               {7, "7"},
               {-3, "-3"},
               {0.1, "0.1"},
               {1.5e20, "1.5e+20"},
               {1e300, "1e+300"},
               {1.0 / 3, "0.3333333333333333"}};
  for (const Case& c : cases) {
    Metrics m;
    m.gauge("kolta_g", "g");
    m.set("kolta_g", {}, c.value);
    EXPECT_EQ(m.render(), std::string("# HELP kolta_g g\n# TYPE kolta_g gauge\nkolta_g ") + c.text + "\n") << c.text;
  }
}

TEST(Metrics, ReadGaugesAskTheirOwnerAtEachRender) {
  Metrics m;
  int queued = 1;
  // The reader holds queued by reference, so queued must be alive whenever the registry asks for
  // the samples. The one sample has an empty label set and renders without braces.
  m.gauge("kolta_queue_length", "Items waiting.", [&] { return MetricSamples{{{}, static_cast<double>(queued)}}; });
  // The newlines around the pattern make it match a whole line, so 1 cannot match the start of 10.
  EXPECT_NE(m.render().find("\nkolta_queue_length 1\n"), std::string::npos);
  queued = 4;
  EXPECT_NE(m.render().find("\nkolta_queue_length 4\n"), std::string::npos);
  EXPECT_EQ(m.value("kolta_queue_length"), 4);
}

// Hands the answer observer to the test, which asks it for each route's count as the server
// does when serving begins.
class ObservedServer : public net::HttpServer {
 public:
  void handle(const std::string&, net::Handler, net::RouteOptions) override {}
  void checkHeads(net::HeadCheck) override {}
  void observeAnswers(net::AnswerObserver observe) override { answered = std::move(observe); }
  Error bind(const std::string&, int) override { return Error(); }
  Error serve() override { return Error(); }
  void stop(long) override {}
  // Empty until countAnswers installs its observer. Called with a route, it gives the function
  // that counts that route's answers by status.
  net::AnswerObserver answered;
};

// Answers are counted by route and status; any path without a route counts as "other", so
// made-up paths never become labels.
TEST(Metrics, EveryAnswerIsCountedByRouteAndStatus) {
  auto m = std::make_shared<Metrics>();
  ObservedServer server;
  countAnswers(m, server);
  // Calling an empty std::function throws, so the test stops here if no observer was installed.
  ASSERT_TRUE(server.answered);
  EXPECT_NE(m->render().find("# TYPE kolta_http_requests_total counter\n"), std::string::npos);
  // Each pair of route and status must appear once, since the check below compares a sample with
  // that row's times alone. The status 1000 shows that a number beyond three digits still gets its
  // own label.
  struct Case {
    std::string route;
    int status;
    int times;
  } cases[] = {{"/wakeup", 200, 2}, {"/wakeup", 405, 1}, {"/wakeup", 401, 3}, {"", 404, 2},
               {"", 431, 1},        {"", 408, 1},        {"/slots", 429, 1},  {"/x", 1000, 1}};
  std::map<std::string, net::AnswerCount> routes;
  for (const Case& c : cases) {
    // A route is asked for once and its counter kept: the one for /wakeup serves 200, 405 and 401
    // alike.
    if (routes.count(c.route) == 0) routes[c.route] = server.answered(c.route);
    for (int i = 0; i < c.times; ++i) routes[c.route](c.status);
  }
  for (const Case& c : cases) {
    MetricLabels labels{{"route", c.route.empty() ? "other" : c.route}, {"status", std::to_string(c.status)}};
    EXPECT_EQ(m->value("kolta_http_requests_total", labels), c.times) << c.route << " " << c.status;
  }
  EXPECT_NE(m->render().find("\nkolta_http_requests_total{route=\"other\",status=\"404\"} 2\n"), std::string::npos);

  net::ServerRequest req;
  net::ServerResponse resp;
  req.method = "GET";
  serveMetrics(*m, req, resp);
  EXPECT_EQ(resp.status, 200);
  EXPECT_EQ(resp.contentType, kMetricsContentType);
  // resp still holds the 200 of the GET, so serveMetrics must overwrite the status itself.
  req.method = "POST";
  serveMetrics(*m, req, resp);
  EXPECT_EQ(resp.status, 405);
}

// A sample resolved once counts with the registry's own adds; it shows at 0 before its first
// count. Answers told from several threads at once lose no count, and histograms observed
// from several threads lose no observation.
TEST(Metrics, ResolvedSamplesAndAnswersCountFromManyThreads) {
  auto m = std::make_shared<Metrics>();
  m->counter("kolta_events_total", "Events.", {"source"});
  MetricSample wakeups = m->sample("kolta_events_total", {{"source", "wakeup"}});
  EXPECT_NE(m->render().find("\nkolta_events_total{source=\"wakeup\"} 0\n"), std::string::npos);
  m->histogram("kolta_took_seconds", "Took.");
  MetricHistogram took = m->histogramSample("kolta_took_seconds");
  ObservedServer server;
  countAnswers(m, server);
  const net::AnswerCount noRoute = server.answered("");
  const net::AnswerCount wakeup = server.answered("/wakeup");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    // t is copied because the loop goes on changing it while the thread runs.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 1000; ++i) {
        wakeups.add();
        // 0.5 is a default bound and exact in binary, so 4 x 1000 observations give 4000 in that
        // bucket and a sum of exactly 2000, in whatever order they land.
        took.observe(0.5);
        // Thread 0 gives 1000 answers without a route, the other three 3000 for /wakeup.
        t == 0 ? noRoute(404) : wakeup(200);
      }
    });
  }
  // The adds are relaxed; joining the threads is what makes all of them visible to the reads
  // below.
  for (auto& t : threads) t.join();
  m->add("kolta_events_total", {{"source", "wakeup"}}, 2);
  EXPECT_EQ(m->value("kolta_events_total", {{"source", "wakeup"}}), 4002);
  EXPECT_EQ(m->value("kolta_http_requests_total", {{"route", "/wakeup"}, {"status", "200"}}), 3000);
  EXPECT_EQ(m->value("kolta_http_requests_total", {{"route", "other"}, {"status", "404"}}), 1000);
  const std::string text = m->render();
  EXPECT_NE(text.find("\nkolta_http_requests_total{route=\"/wakeup\",status=\"200\"} 3000\n"), std::string::npos);
  EXPECT_NE(text.find("\nkolta_took_seconds_bucket{le=\"0.5\"} 4000\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\nkolta_took_seconds_sum 2000\n"), std::string::npos) << text;
}

// A timed call gives what the call returns and observes once, however it ends.
TEST(Metrics, TimedCallsObserveOnceAndPassTheirResultOn) {
  Metrics m;
  m.histogram("kolta_call_seconds", "Calls.", {"kind"});
  MetricHistogram h = m.histogramSample("kolta_call_seconds", {{"kind", "a"}});
  EXPECT_EQ(h.time([] { return 7; }), 7);
  // The exception leaves time() through the destructor of its local timer, which observes during
  // unwinding. With the call above that makes the count 2.
  EXPECT_THROW(h.time([]() -> int { throw std::runtime_error("x"); }), std::runtime_error);
  EXPECT_NE(m.render().find("\nkolta_call_seconds_count{kind=\"a\"} 2\n"), std::string::npos) << m.render();
}

}  // namespace
}  // namespace kolta

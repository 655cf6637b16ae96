// The event stream: its greeting names the revision it starts from (the page's, or the one it
// told last), and a revision past it is told at once as a "change" event.

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "web_desk_fixture.h"

namespace {

using clubweb_test::make;
using EventStream = clubweb_test::WebDeskTest;

// The next piece that the stream of `res` writes, "" when it ends (`done` then set). A stream that
// waits is asked again once it wakes, as the server does; the wait is bounded.
std::string next_chunk(web::Response& res, bool* done = nullptr) {
  for (int tries = 0; tries < 100; ++tries) {
    std::promise<void> woken;
    web::Stream::Step step = res.stream->next([&woken] { woken.set_value(); });
    if (step.kind == web::Stream::Step::kPiece) {
      return step.piece;
    }
    if (step.kind == web::Stream::Step::kEnd) {
      if (done != nullptr) {
        *done = true;
      }
      return "";
    }
    if (woken.get_future().wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
      ADD_FAILURE() << "the stream was not woken";
      return "";
    }
  }
  ADD_FAILURE() << "the stream woke without a piece";
  return "";
}

class EventStreamChange : public EventStream {
 protected:
  void SetUp() override {
    EventStream::SetUp();
    {
      auto other = other_desk();
      other->add(make("Green", "judo", "Lee", 2022));
      other->add(make("Grey", "judo", "Lee", 2022));
    }
    restart({});  // the feed starts at revision 2
  }
};

TEST_F(EventStreamChange, AChangePastThePagesRevisionIsToldAtOnce) {
  struct Case {
    const char* target;
    web::Headers headers;
    const char* greeting;
  };
  const Case cases[] = {
      {"/events?since=1", {}, ": open\nretry: 3000\nid: 1\n\n"},
      {"/events?since=0", {{"Last-Event-ID", "1"}}, ": open\nretry: 3000\nid: 1\n\n"},
  };
  for (const Case& c : cases) {
    web::Response res = get(c.target, c.headers);
    ASSERT_EQ(res.status, 200) << c.target;
    ASSERT_TRUE(res.stream);
    EXPECT_EQ(res.get_header_value("Content-Type"), "text/event-stream");
    EXPECT_EQ(next_chunk(res), c.greeting) << c.target;
    EXPECT_EQ(next_chunk(res), "id: 2\nevent: change\ndata: 2\n\n") << c.target;
  }
}

TEST_F(EventStreamChange, AStreamEndsWhenTheFeedStops) {
  web::Response res = get("/events");
  EXPECT_EQ(next_chunk(res), ": open\nretry: 3000\nid: 2\n\n");  // none asked: the latest
  feed_->ask_stop();
  bool done = false;
  EXPECT_EQ(next_chunk(res, &done), "");
  EXPECT_TRUE(done);
}

}  // namespace

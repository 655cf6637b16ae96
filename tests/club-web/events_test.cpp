// The event stream: its greeting names the revision it starts from (the page's, or the one it
// told last), and a revision past it is told at once as a "change" event.

#include <gtest/gtest.h>

#include <string>

#include "web_desk_fixture.h"

namespace {

using clubweb_test::make;
using EventStream = clubweb_test::WebDeskTest;

// The next chunk that the stream of `res` writes.
std::string next_chunk(httplib::Response& res, bool* done = nullptr) {
  std::string written;
  httplib::DataSink sink;
  sink.write = [&](const char* data, std::size_t size) {
    written.append(data, size);
    return true;
  };
  sink.done = [&] {
    if (done != nullptr) {
      *done = true;
    }
  };
  sink.is_writable = [] { return true; };
  EXPECT_TRUE(res.content_provider_(0, 0, sink));
  return written;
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
    httplib::Headers headers;
    const char* greeting;
  };
  const Case cases[] = {
      {"/events?since=1", {}, ": open\nretry: 3000\nid: 1\n\n"},
      {"/events?since=0", {{"Last-Event-ID", "1"}}, ": open\nretry: 3000\nid: 1\n\n"},
  };
  for (const Case& c : cases) {
    httplib::Response res = get(c.target, c.headers);
    ASSERT_EQ(res.status, 200) << c.target;
    ASSERT_TRUE(res.is_chunked_content_provider_);
    EXPECT_EQ(res.get_header_value("Content-Type"), "text/event-stream");
    EXPECT_EQ(next_chunk(res), c.greeting) << c.target;
    EXPECT_EQ(next_chunk(res), "id: 2\nevent: change\ndata: 2\n\n") << c.target;
  }
}

TEST_F(EventStreamChange, AStreamEndsWhenTheFeedStops) {
  httplib::Response res = get("/events");
  EXPECT_EQ(next_chunk(res), ": open\nretry: 3000\nid: 2\n\n");  // none asked: the latest
  feed_->ask_stop();
  bool done = false;
  EXPECT_EQ(next_chunk(res, &done), "");
  EXPECT_TRUE(done);
}

}  // namespace

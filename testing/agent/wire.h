// What the stand-in agent receives and answers, whatever the transport.
#pragma once

#include <string>
#include <vector>

namespace test_agent {

struct Header {
  std::string name;
  std::string value;
};

struct Request {
  std::string transport;  // "http" or "pipe"
  std::string method;
  std::string path;  // as sent, with its query
  std::vector<Header> headers;
  std::string body;
  std::string raw;     // the HTTP head, or the whole pipe message, as it arrived
  int connection = 0;  // 1-based, per transport
  // What the agent answered (status 0: no answer, a stall, a close or raw bytes).
  int reply_status = 0;
  std::string reply_body;

  // The first header of that name (compared without case), "" when absent.
  std::string HeaderValue(const std::string& name) const;
  bool HasHeader(const std::string& name) const;
};

struct Reply {
  enum Action {
    kAnswer,        // the status and body
    kStall,         // read the request, never answer (until the agent stops)
    kClose,         // read the request, close without answering
    kCloseMidBody,  // announce the whole body, send half of it, close
    kRaw,           // send `raw` as the whole reply (HTTP: the response bytes; pipe: the message)
  };
  int status = 200;
  std::string body;
  std::vector<Header> headers;  // HTTP only
  int delay_ms = 0;             // before answering (ends early when the agent stops)
  Action action = kAnswer;
  std::string raw;

  static Reply Json(int status, std::string body);
  static Reply Stall();
  static Reply Close();
  static Reply CloseMidBody(int status, std::string body);
  static Reply Raw(std::string bytes);
  static Reply Redirect(int status, std::string location);
};

}  // namespace test_agent

// The second start's look at the UI's port: is it free, is it Tavro, or something else?
// Tavro refuses a token of no run (401) and answers /api/version to the token of the user's
// token file; anything else holding the port is not taken for Tavro.
//
// Thread contract: blocking, called on the main thread during start-up; at most about two
// seconds per step.
#pragma once

#include <string>

namespace tavro {

enum class PortHolder {
  kNone,   // nothing accepts connections there
  kTavro,  // it answered /api/version to the token
  kOther,  // it accepts connections but did not prove to be Tavro
};

struct PortCheck {
  PortHolder holder = PortHolder::kNone;
  std::string token;  // with kTavro: the token it accepted
  std::string why;    // with kOther: what failed, for the log
};

// `token`: the one to present; empty means none could be read (why_no_token says why).
PortCheck check_port_holder(const std::string& host, unsigned short port, const std::string& token,
                            const std::string& why_no_token = "");

}  // namespace tavro

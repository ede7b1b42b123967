// SPDX-License-Identifier: ISC
// What a session with the sound host throws. what() is a sentence for the
// user.
#pragma once

#include <stdexcept>

namespace tonewhirl {

// The session could not be opened or broke (service gone, time-out, a peer
// that is not ours).
class ConnectionError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// The service ended the session or the session broke under us.
class SessionLost : public ConnectionError {
  using ConnectionError::ConnectionError;
};

// The request went unanswered: it was larger than a message may be and so
// was never sent, or the service answered with an error frame (it could not
// decode it). The session goes on either way.
class RequestRejected : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

}  // namespace tonewhirl

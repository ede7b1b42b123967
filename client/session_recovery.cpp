// SPDX-License-Identifier: ISC
#include "client/session_recovery.hpp"

namespace tonewhirl {

SoundHostConnection recoverSession(const RecoveryPlan& plan) {
  SoundHostConnection session =
      SoundHostConnection::openOrLaunch(plan.socketPath, plan.serviceBinary, plan.serviceId, plan.launchTimeout);
  // The kept state belongs to the instrument this request starts, so the start has to come before
  // the restore.
  const SoundHostReply started = session.request(SoundHostRequest::start(plan.config));
  if (started.error) throw RecoveryError(*started.error);
  if (plan.state) {
    const SoundHostReply restored = session.request(SoundHostRequest::restoreState(*plan.state));
    // Throwing here destroys the local session, so the caller never receives one whose kept sound
    // was refused.
    if (restored.error) throw RecoveryError(*restored.error);
  }
  return session;
}

}  // namespace tonewhirl

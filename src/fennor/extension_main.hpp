#pragma once

#include "fennor/connected_action.hpp"

namespace quarn::fennor {

// The extension program's whole life, from its command line (see ExtensionArguments) to its exit status:
// the extension framework's entry point, to which the program's main() hands control at once.
//
// It opens the extension's log (orvex-quarn-provider.log in the state folder), starts the domain's
// FileProviderExtension on a small pool and runs the main loop until SIGTERM or SIGINT arrives or the
// lifeline reads end of file; then it removes its socket and ends with status 0. The system's messages on
// the lifeline reach the extension meanwhile (signalEnumerator). A command line it does not accept ends it
// with status 64, a socket it cannot bind (or folders it cannot name) with status 1, a socket path that no
// Unix address can name with status 78 (kExtensionSocketUnusableStatus: it is not started again); each is
// written to standard error (and to the log once it is open). When another extension process serves the
// domain already it ends at once with status 75 (EX_TEMPFAIL), logged, leaving that extension's socket and
// nonce alone.
//
// `connected`, when given, runs once per connection of the application after the root was listed (see
// ConnectedAction); the shipped program gives none.
int extensionMain(int argc, char** argv, ConnectedAction connected = {});

}  // namespace quarn::fennor

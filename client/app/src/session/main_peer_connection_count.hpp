#pragma once

namespace lumaris::app {

// Main peer connections made by every viewer session of the process, for memory diagnostics.
// Counts one more and answers the new total.
int countCreatedMainPeerConnection();
int createdMainPeerConnections();

}  // namespace lumaris::app

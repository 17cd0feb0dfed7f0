#include "Support/Peer/PeerSessionEngine.hpp"

namespace velmora::peer {

// The viewer session and the host screen resource are not in the tree yet; until they are, host
// and view say so instead of pretending.
std::unique_ptr<PeerSessionEngine> makePeerSessionEngine() { return nullptr; }

}  // namespace velmora::peer

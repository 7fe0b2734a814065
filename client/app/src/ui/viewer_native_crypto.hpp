#pragma once

#include <QString>

#include <memory>

#include "gamestream/gamestream_crypto.hpp"
#include "gamestream/gamestream_fec_assembly.hpp"
#include "gamestream/gamestream_video_receive_worker.hpp"
#include "host/native_bridge.hpp"

namespace lumaris::app {

// liblumaris_native's decryption through `bridge`; empty when the bridge has not bound it.
GameStreamGcmDecrypt bridgeGcmDecrypt(std::shared_ptr<NativeBridge> bridge);
// liblumaris_native's parity repair through `bridge`; empty when the bridge has not bound it.
GameStreamFecReconstruct bridgeFecReconstruct(std::shared_ptr<NativeBridge> bridge);

// Each receive worker binds the library's decryption and repair anew on its own thread, from the
// library at `libraryPath`; what cannot be bound stays empty.
GameStreamWorkerCryptoFactory nativeWorkerCrypto(QString libraryPath);

}  // namespace lumaris::app

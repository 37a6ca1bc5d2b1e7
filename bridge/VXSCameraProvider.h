// Where players get their camera objects: the client bridge installs the
// library's factory (the signed-in client's cameras); tests install scripted
// cameras.
#pragma once

#include <memory>

#include "npc/camera/NPC_MPI_MON_Camera.h"

class VXSCameraProvider {
 public:
  virtual ~VXSCameraProvider() = default;
  // The camera of a device (its id, at most 31 bytes, NUL-ended), or null.
  virtual NPC_I_MPI_MON_Camera* createCamera(const char* deviceId) = 0;
  virtual void destroyCamera(NPC_I_MPI_MON_Camera* camera) = 0;
  // The library's last error code of the calling thread (0 when none).
  virtual int lastErrorCode() = 0;
};

// The process-wide provider; null when none is installed (no camera can be
// made then).
std::shared_ptr<VXSCameraProvider> VXSGetCameraProvider();
void VXSSetCameraProvider(std::shared_ptr<VXSCameraProvider> provider);

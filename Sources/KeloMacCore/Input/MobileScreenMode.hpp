#pragma once

namespace velmora {

// How a remote picture fills its view: kept whole with bars ("fit") or stretched over it ("full").
enum class MobileScreenMode { fit, full };

}  // namespace velmora

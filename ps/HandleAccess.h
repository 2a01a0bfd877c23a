// The editor's handles as the settings code uses them: made, sized, locked
// and disposed through the host, which goes to the editor's procedures or
// to its own stand-in.
#pragma once
#include <cstdint>

#include "ps/PsApi.h"

namespace VQ::Host::PS {

class HandleAccess {
public:
    virtual ~HandleAccess() = default;
    virtual Handle NewHandle(int32_t size) = 0;
    virtual void DisposeHandle(Handle h) = 0;
    virtual int32_t GetHandleSize(Handle h) = 0;
    virtual OSErr SetHandleSize(Handle h, int32_t size) = 0;
    virtual Ptr LockHandle(Handle h, bool moveHigh) = 0;
    virtual void UnlockHandle(Handle h) = 0;
};

} // namespace VQ::Host::PS

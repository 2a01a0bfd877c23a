// The application's host as the image-file tests use it: every image read
// with an alpha channel, as the application reads them.
#pragma once
#include "app/core/AppHost.h"

namespace VQ::Testing {

class AppHost : public VQ::Host::App::Host {
public:
    AppHost() { hostAlpha = true; }
};

} // namespace VQ::Testing

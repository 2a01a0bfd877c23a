// The application's host as the image-file tests use it: every image read
// with an alpha channel, as the application reads them.
#pragma once
#include <string>
#include <vector>

#include "app/core/AppHost.h"

namespace VQ::Testing {

// A message box for a host that keeps each box's text in boxes and answers
// OK.
inline auto RecordBoxes(std::vector<std::string>& boxes)
{
    return [&boxes](const std::string& text, const std::string&, uint32_t) {
        boxes.push_back(text);
        return 1;
    };
}

class AppHost : public VQ::Host::App::Host {
public:
    AppHost() { hostAlpha = true; }
};

} // namespace VQ::Testing

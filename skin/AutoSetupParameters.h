// The automatic set-up written into the skin filter's parameter set: the
// bounds and colours it finds become the records' values and their defaults,
// so that a reset keeps what was measured on this image.
#pragma once
#include "host/Parameters.h"
#include "ip/core/Layer.h"
#include "skin/AutoSetup.h"

namespace VQ::Skin {

class ParametersAutoSetupTarget : public AutoSetupTarget {
public:
    explicit ParametersAutoSetupTarget(Host::Param::Parameters& params) : params_(params) {}
    void SetPointAndDefault(int index, double x, double y) override;
    void SetColourAndDefault(int index, double r, double g, double b) override;
    void SetNumber(int index, double value) override;

private:
    Host::Param::Parameters& params_;
};

// The face models of the automatic set-up, made on first use and shared by
// every plug-in object of the process (making them takes most of a second).
VQ::IP::ModelLoader& SharedFaceModels();

// The analysis copy of an image as the face models read it; an empty image
// when the layer holds no pixels or has no 8-bit, 16-bit or float depth.
Faces::Image FaceImageOf(const VQ::IP::Layer& layer);

} // namespace VQ::Skin

// The HOG frontal-face detector's scan with its filters side by side: the
// image's feature pyramid is built once, each filter slides over it on a
// worker thread, and the detections are joined, sorted and thinned out by
// overlap exactly as dlib's detector does with its filters one after the
// other, so the result is its result. dlib stays confined to the faces
// module: only its sources and tests include this.
#pragma once
#include <dlib/image_processing.h>
#include <dlib/image_processing/frontal_face_detector.h>

#include <utility>
#include <vector>

namespace Faces {

class FaceScan {
public:
    explicit FaceScan(const dlib::frontal_face_detector& detector);

    // As detector(grey, found, adjust): (margin, box) pairs, best first.
    void operator()(const dlib::array2d<unsigned char>& grey, std::vector<std::pair<double, dlib::rectangle>>& found,
                    double adjust) const;

private:
    using Scanner = dlib::frontal_face_detector::image_scanner_type;
    Scanner scanner_;  // never loaded: each scan loads a copy
    dlib::test_box_overlap overlap_;
    std::vector<Scanner::fhog_filterbank> banks_;
    std::vector<double> thresholds_;
};

} // namespace Faces

/*
 * Runs the filters of a dlib face detector over one grey image in parallel and merges their
 * detections into a single list. The constructor prepares a filter bank and a threshold per
 * filter; a scan only reads them. Each scan loads the image into its own scanner, lets every job
 * write to its own slot, and merges after the jobs are done. Filter index i links bank, threshold
 * and slot throughout.
 */
#include "skin/faces/FaceScan.h"

#include <algorithm>

#include "base/HostServices.h"

namespace Faces {

FaceScan::FaceScan(const dlib::frontal_face_detector& detector)
    : overlap_(detector.get_overlap_tester())
{
    scanner_.copy_configuration(detector.get_scanner());
    for (unsigned long i = 0; i < detector.num_detectors(); ++i) {
        const auto& w = detector.get_w(i);
        banks_.push_back(scanner_.build_fhog_filterbank(w));
        // dlib stores the threshold in the weight vector, right after the last filter weight.
        thresholds_.push_back(w(scanner_.get_num_dimensions()));
    }
}

void FaceScan::operator()(const dlib::array2d<unsigned char>& grey,
                          std::vector<std::pair<double, dlib::rectangle>>& found, double adjust) const
{
    // Loading changes a scanner, so a local one keeps this method const.
    Scanner scanner;
    scanner.copy_configuration(scanner_);
    scanner.load(grey);
    using Detections = std::vector<std::pair<double, dlib::rectangle>>;
    struct Job {
        const FaceScan* self;
        const Scanner* scanner;
        double adjust;
        std::vector<Detections> per;
    } job{this, &scanner, adjust, std::vector<Detections>(banks_.size())};
    auto band = [](uint64_t i, uint64_t, uint64_t, void* user) -> int {
        Job& j = *static_cast<Job*>(user);
        j.scanner->detect(j.self->banks_[i], j.per[i], j.self->thresholds_[i] + j.adjust);
        return 0;
    };
    VQ::Host::System::ThreadCountField threads{0};
    // job lives on this stack and is read below, so all filters must have finished when this
    // returns.
    VQ::Host::System::Thread::thread(threads, band, &job, banks_.size());

    // dlib's order: every filter's detections in filter order, sorted by
    // confidence from the highest when there are several filters, then each
    // kept unless it overlaps one kept before.
    std::vector<dlib::rect_detection> all;
    for (size_t i = 0; i < job.per.size(); ++i)
        for (const auto& [score, box] : job.per[i]) {
            dlib::rect_detection d;
            // adjust is not subtracted: threshold 1.0 and adjust 0.5 admit scores from 1.5,
            // reported as 0.5.
            d.detection_confidence = score - thresholds_[i];
            d.weight_index = i;
            d.rect = box;
            all.push_back(d);
        }
    // Sorting through reverse iterators puts the highest confidence first, so the stronger of two
    // overlapping boxes survives.
    if (banks_.size() > 1)
        std::sort(all.rbegin(), all.rend());
    std::vector<dlib::rect_detection> kept;
    for (const dlib::rect_detection& d : all) {
        const bool overlaps = std::any_of(kept.begin(), kept.end(),
                                          [&](const dlib::rect_detection& k) { return overlap_(k.rect, d.rect); });
        if (!overlaps)
            kept.push_back(d);
    }
    found.clear();
    for (const dlib::rect_detection& d : kept)
        found.emplace_back(d.detection_confidence, d.rect);
}

} // namespace Faces

// Progress reports as the application's host or the editor records them:
// (done, total) pairs in the order they came, and what the tests read in
// them.
#pragma once
#include <string>
#include <utility>
#include <vector>

namespace VQ::Testing {

// Where the reports first go lower than the one before or change their
// total; empty when they only rise.
template <class T>
std::string FirstDrop(const std::vector<std::pair<T, T>>& r)
{
    for (size_t i = 1; i < r.size(); ++i)
        if (r[i].first < r[i - 1].first || r[i].second != r[i - 1].second)
            return "report " + std::to_string(i) + " of " + std::to_string(r.size()) + ": (" +
                   std::to_string(r[i].first) + ", " + std::to_string(r[i].second) + ") after (" +
                   std::to_string(r[i - 1].first) + ", " + std::to_string(r[i - 1].second) + ")";
    return "";
}

// A report as "(done, total)", so that a failed check shows both.
template <class T>
std::string ReportText(T done, T total)
{
    std::string text = "(";
    text += std::to_string(done);
    text += ", ";
    text += std::to_string(total);
    text += ")";
    return text;
}
template <class T>
std::string ReportText(const std::pair<T, T>& report)
{
    return ReportText(report.first, report.second);
}

} // namespace VQ::Testing

// A temporary folder of a test's own, removed with everything in it when the
// test ends (read-only entries included: some tests make files unwritable).
#pragma once
#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

namespace VQ::Testing {

class TempFolder {
public:
    TempFolder()
    {
        // mkdtemp writes the name it chose over the X's, so pattern holds the real path
        // afterwards.
        std::string pattern = (std::filesystem::temp_directory_path() / "velura-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data()))
            throw std::runtime_error("mkdtemp");
        path_ = pattern;
        text_ = pattern;
    }
    ~TempFolder()
    {
        // Errors go into ec because a destructor must not throw.
        std::error_code ec;
        // Entries cannot be removed from a folder its owner may not write to. Each folder gets its
        // owner bits back before the increment that descends into it.
        for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
             !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec))
            std::filesystem::permissions(it->path(), std::filesystem::perms::owner_all,
                                         std::filesystem::perm_options::add, ec);
        // The walk does not yield the top folder itself.
        std::filesystem::permissions(path_, std::filesystem::perms::owner_all, std::filesystem::perm_options::add, ec);
        std::filesystem::remove_all(path_, ec);
    }
    // A copy would remove the folder while the other object still used it.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& path() const { return path_; }
    const std::string& Path() const { return text_; }
    std::string File(const std::string& name) const { return text_ + "/" + name; }

private:
    std::filesystem::path path_;
    // The path again as text, so that Path() can return a reference.
    std::string text_;
};

} // namespace VQ::Testing

// A photograph's extended attributes go with it to the file that replaces
// it: file managers keep the user's tags and comments there
// (user.xdg.tags, user.xdg.comment), and the access control list lives
// there too (system.posix_acl_access). A rename gives the path a new file,
// which has none of them until they are copied.
#include "app/wx/ImageFileParts.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace VQ::Host::App::ImageFiles {

namespace {

// The value of one attribute, grown while another program grows it.
int ReadAttribute(const std::string& path, const char* name, std::vector<char>* value)
{
    for (;;) {
        const ssize_t size = ::getxattr(path.c_str(), name, nullptr, 0);
        if (size < 0)
            return errno;
        value->resize(size_t(size));
        const ssize_t got = ::getxattr(path.c_str(), name, value->data(), value->size());
        if (got >= 0) {
            value->resize(size_t(got));
            return 0;
        }
        if (errno != ERANGE)
            return errno;
    }
}

} // namespace

bool CopyExtendedAttributes(const std::string& from, int to, std::string* error)
{
    std::vector<char> names;
    for (;;) {
        const ssize_t size = ::listxattr(from.c_str(), nullptr, 0);
        if (size < 0) {
            // A file system without attributes has none to lose.
            if (errno == ENOTSUP)
                return true;
            if (error)
                *error = std::strerror(errno);
            return false;
        }
        names.resize(size_t(size));
        const ssize_t got = size ? ::listxattr(from.c_str(), names.data(), names.size()) : 0;
        if (got >= 0) {
            names.resize(size_t(got));
            break;
        }
        if (errno != ERANGE) {
            if (error)
                *error = std::strerror(errno);
            return false;
        }
    }
    std::vector<char> value, present;
    for (size_t at = 0; at < names.size();) {
        const char* name = names.data() + at;
        const size_t length = strnlen(name, names.size() - at);
        at += length + 1;
        if (length == 0)
            continue;
        const std::string key(name, length);
        // A rewrite's marks are of the file they were set on, not of a new one.
        if (key == kRewriteMarkAttribute || key == kTemporaryMarkAttribute)
            continue;
        int e = ReadAttribute(from, key.c_str(), &value);
        if (e == ENODATA)
            continue; // removed meanwhile
        if (e == 0) {
            // A label the new file was given already (a security module's)
            // needs no permission to stay.
            const ssize_t has = ::fgetxattr(to, key.c_str(), nullptr, 0);
            if (has == ssize_t(value.size())) {
                present.resize(value.size());
                if (::fgetxattr(to, key.c_str(), present.data(), present.size()) == has && present == value)
                    continue;
            }
            if (::fsetxattr(to, key.c_str(), value.data(), value.size(), 0) != 0)
                e = errno;
        }
        if (e != 0) {
            if (error)
                *error = "the file's extended attribute " + key + " cannot be kept (" + std::strerror(e) + ")";
            return false;
        }
    }
    return true;
}

} // namespace VQ::Host::App::ImageFiles

// The windows of the parameter interface live in this folder; this unit keeps
// the library non-empty while they are added one by one.
namespace VQ::Host::Param {
int UiLibraryAnchor = 0;
}

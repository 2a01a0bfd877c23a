// The application's windows live in this folder; this unit keeps the library
// non-empty while they are added one by one.
namespace VQ::Host::App {
int AppUiLibraryAnchor = 0;
}

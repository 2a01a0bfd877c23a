// The program as a process: without a display it says so and fails; the help
// switch shows the usage and opens nothing; started on a copy of the sample
// portrait, its window closed by the close box ends it with status 0 and the
// file as it was; OK pressed from the keyboard as a user does, its boxes
// answered with Return, ends it with the status the system reports: 0 when
// every file was saved, 1 when a box said one could not be.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <wx/uiaction.h>

#include "support/TempFolder.h"
#include "support/ui/WxTestSupport.h"
// FreeImage after the toolkit: its header defines names that the toolkit
// reads as Windows.
#include "support/ImageFixtures.h"

// Last: Xlib defines macros (None, Bool, Status) that clash with names above.
#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace fs = std::filesystem;

namespace {

std::string Bytes(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs program (a path, or a name looked up on PATH) with args and the environment changes (an empty value
// removes the variable); its output goes to outputFile. Answers the pid.
// Everything is prepared before the fork: the child only redirects and
// executes.
pid_t Spawn(std::string program, const std::vector<std::string>& args,
            const std::vector<std::pair<std::string, std::string>>& changes, const std::string& outputFile)
{
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        bool changed = false;
        for (const auto& c : changes)
            changed = changed || c.first == name;
        if (!changed)
            env.push_back(entry);
    }
    for (const auto& [name, value] : changes)
        if (!value.empty())
            env.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> copies = args;
    std::vector<char*> argv{program.data()};
    for (std::string& a : copies)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const int out = ::open(outputFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out, 1);
        ::dup2(out, 2);
        ::execvpe(program.c_str(), argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(out);
    return pid;
}

// The program itself.
pid_t Launch(const std::vector<std::string>& args, const std::vector<std::pair<std::string, std::string>>& changes,
             const std::string& outputFile)
{
    return Spawn(VELURA_PROGRAM_PATH, args, changes, outputFile);
}

// Waits for the process to end; -1 when it has not ended in time (it is then
// killed).
int WaitFor(pid_t pid, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, &status, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// The shown top-level window of process pid, or 0.
Window FindWindowOf(Display* display, pid_t pid)
{
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    if (pidAtom == None)
        return 0;
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count))
        return 0;
    for (unsigned int i = 0; i < count && !found; ++i) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &after, &data) == Success &&
            data) {
            XWindowAttributes attributes;
            if (items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid &&
                XGetWindowAttributes(display, children[i], &attributes) && attributes.map_state == IsViewable) {
                char* name = nullptr;
                if (XFetchName(display, children[i], &name) && name) {
                    if (std::string(name) == "Velura")
                        found = children[i];
                    XFree(name);
                }
            }
            XFree(data);
        }
    }
    if (children)
        XFree(children);
    return found;
}

// What the close box sends: the window manager's request to close.
void PressCloseBox(Display* display, Window window)
{
    XEvent close{};
    close.xclient.type = ClientMessage;
    close.xclient.window = window;
    close.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
    close.xclient.format = 32;
    close.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
    close.xclient.data.l[1] = CurrentTime;
    XSendEvent(display, window, False, NoEventMask, &close);
    XFlush(display);
}

// The numbers of a CARDINAL property of window, or none.
std::vector<long> Cardinals(Display* display, Window window, const char* name)
{
    std::vector<long> values;
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, XInternAtom(display, name, False), 0, 64, False, XA_CARDINAL, &type,
                           &format, &items, &after, &data) == Success &&
        data) {
        const auto* longs = reinterpret_cast<const long*>(data);
        values.assign(longs, longs + items);
        XFree(data);
    }
    return values;
}

// The window manager has laid the program's window out maximised: the
// window and the frame the manager put around it fill the work area.
bool LaidOutMaximised(Display* display, Window window)
{
    const std::vector<long> area = Cardinals(display, DefaultRootWindow(display), "_NET_WORKAREA");
    const std::vector<long> frame = Cardinals(display, window, "_NET_FRAME_EXTENTS");  // left, right, top, bottom
    XWindowAttributes a;
    if (area.size() < 4 || frame.size() < 4 || !XGetWindowAttributes(display, window, &a))
        return false;
    return a.width + frame[0] + frame[1] == area[2] && a.height + frame[2] + frame[3] == area[3];
}

// A viewable window named "Velura" of process pid anywhere under window
// (a window manager puts the program's window into a frame of its own), or 0.
Window FindFramedWindowOf(Display* display, Window window, pid_t pid, Atom pidAtom)
{
    Atom type = None;
    int format = 0;
    unsigned long items = 0, after = 0;
    unsigned char* data = nullptr;
    bool ours = false;
    if (XGetWindowProperty(display, window, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                           &data) == Success &&
        data) {
        ours = items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
        XFree(data);
    }
    XWindowAttributes attributes;
    if (ours && XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable) {
        char* name = nullptr;
        const bool named = XFetchName(display, window, &name) && name && std::string(name) == "Velura";
        if (name)
            XFree(name);
        if (named)
            return window;
    }
    Window root = 0, parent = 0, *children = nullptr;
    unsigned int count = 0;
    Window found = 0;
    if (XQueryTree(display, window, &root, &parent, &children, &count))
        for (unsigned int i = 0; i < count && !found; ++i)
            found = FindFramedWindowOf(display, children[i], pid, pidAtom);
    if (children)
        XFree(children);
    return found;
}

// The viewable top-level windows of process pid (no window manager frames
// them here) with their titles.
std::vector<std::pair<Window, std::string>> TopWindowsOf(Display* display, pid_t pid)
{
    std::vector<std::pair<Window, std::string>> found;
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", True);
    if (pidAtom == None)
        return found;
    Window root = DefaultRootWindow(display), parent = 0, *children = nullptr;
    unsigned int count = 0;
    if (!XQueryTree(display, root, &root, &parent, &children, &count))
        return found;
    for (unsigned int i = 0; i < count; ++i) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, children[i], pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items,
                               &after, &data) != Success ||
            !data)
            continue;
        const bool ours = items == 1 && static_cast<pid_t>(*reinterpret_cast<unsigned long*>(data)) == pid;
        XFree(data);
        XWindowAttributes attributes;
        if (!ours || !XGetWindowAttributes(display, children[i], &attributes) || attributes.map_state != IsViewable)
            continue;
        char* name = nullptr;
        std::string title;
        if (XFetchName(display, children[i], &name) && name) {
            title = name;
            XFree(name);
        }
        found.emplace_back(children[i], title);
    }
    if (children)
        XFree(children);
    return found;
}

Window WindowTitled(Display* display, pid_t pid, const std::string& title)
{
    for (const auto& [window, name] : TopWindowsOf(display, pid))
        if (name == title)
            return window;
    return 0;
}

// Puts the pointer in the middle of window: with no window manager the
// keyboard goes to the window under the pointer.
void PointAt(Display* display, Window window, wxUIActionSimulator& sim)
{
    XWindowAttributes a;
    if (!XGetWindowAttributes(display, window, &a))
        return;
    int x = 0, y = 0;
    Window child = 0;
    XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child);
    sim.MouseMove(x + a.width / 2, y + a.height / 2);
    VQ::Testing::PumpEvents();
}

// True once the process has ended; it stays to be waited for.
bool Ended(pid_t pid)
{
    siginfo_t info{};
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid != 0;
}

// Waits for done() while the process runs; answers done()'s last value.
bool WaitWhileRunning(pid_t pid, const std::function<bool()>& done, std::chrono::seconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end || Ended(pid))
            return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

class Program : public ::testing::Test {
protected:
    std::vector<std::pair<std::string, std::string>> Environment() const
    {
        return {{"XDG_CONFIG_HOME", temp_.File("config")},
                {"VELURA_CONFIG_DIR", temp_.File("settings")},
                {"VELURA_DOCUMENTS_DIR", temp_.File("documents")},
                {"VELURA_PUBLIC_DOCUMENTS_DIR", temp_.File("public")}};
    }
    VQ::Testing::TempFolder temp_;
};

TEST_F(Program, WithoutADisplayItSaysHowToGetOneAndFails)
{
    auto env = Environment();
    env.emplace_back("DISPLAY", "");
    env.emplace_back("WAYLAND_DISPLAY", "");
    const std::string out = temp_.File("out.txt");
    EXPECT_EQ(WaitFor(Launch({"photo.jpg"}, env, out), std::chrono::seconds(30)), 2);
    const std::string text = Bytes(out);
    EXPECT_NE(text.find("no display"), std::string::npos) << text;
    EXPECT_NE(text.find("xvfb-run"), std::string::npos) << text;
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
}

TEST_F(Program, HelpShowsTheUsageAndOpensNothing)
{
    const std::string out = temp_.File("out.txt");
    const int code = WaitFor(Launch({"--help"}, Environment(), out), std::chrono::seconds(60));
    EXPECT_NE(code, 0);
    EXPECT_NE(code, -1);
    EXPECT_NE(Bytes(out).find("image files"), std::string::npos) << Bytes(out);
    EXPECT_FALSE(fs::exists(temp_.File("settings")));
}

TEST_F(Program, TheCloseBoxEndsItWithStatusZeroAndTheFileAsItWas)
{
    const std::string photo = temp_.File("portrait.png");
    fs::copy_file(std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png", photo);
    const std::string original = Bytes(photo);
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const pid_t pid = Launch({photo}, Environment(), temp_.File("out.txt"));
    Window window = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!window && std::chrono::steady_clock::now() < end && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        window = FindWindowOf(display, pid);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (!window) {
        WaitFor(pid, std::chrono::seconds(0));
        XCloseDisplay(display);
        FAIL() << "no window: " << Bytes(temp_.File("out.txt"));
    }
    PressCloseBox(display, window);
    XCloseDisplay(display);
    EXPECT_EQ(WaitFor(pid, std::chrono::seconds(60)), 0) << Bytes(temp_.File("out.txt"));
    EXPECT_EQ(Bytes(photo), original);
    EXPECT_FALSE(fs::exists(temp_.File("settings/settings.conf")));
}

// A JPEG copy of the sample portrait.
void WriteJpegPortrait(const std::string& path)
{
    FIBITMAP* png = FreeImage_Load(FIF_PNG, (std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png").c_str());
    ASSERT_NE(png, nullptr);
    FIBITMAP* rgb = FreeImage_ConvertTo24Bits(png);
    FreeImage_Unload(png);
    ASSERT_TRUE(VQ::Testing::SaveAndUnload(rgb, FIF_JPEG, path, JPEG_QUALITYGOOD));
}

// OK from the keyboard, as a user presses it: the pointer over the window
// (no window manager gives it the focus) and the button's mnemonic, Alt+O.
// The boxes that follow are answered with Return, their default button.
// The status is the one the system reports for the process.
struct OkCase {
    const char* what;
    std::vector<bool> readOnly;  // one JPEG each
    int status;
    bool box;
};

void PrintTo(const OkCase& c, std::ostream* os) { *os << c.what; }

class ProgramOk : public Program, public ::testing::WithParamInterface<OkCase> {};

TEST_P(ProgramOk, EndsWithTheStatusTheBoxesSaid)
{
    const OkCase& c = GetParam();
    std::vector<std::string> photos;
    for (size_t i = 0; i < c.readOnly.size(); ++i) {
        photos.push_back(temp_.File(std::string(1, char('a' + i)) + ".jpg"));
        WriteJpegPortrait(photos.back());
        if (c.readOnly[i])
            fs::permissions(photos.back(), fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                            fs::perm_options::replace);
    }
    std::vector<std::string> originals;
    for (const std::string& p : photos)
        originals.push_back(Bytes(p));
    Display* display = XOpenDisplay(nullptr);
    ASSERT_NE(display, nullptr);
    const std::string out = temp_.File("out.txt");
    const pid_t pid = Launch(photos, Environment(), out);
    Window window = 0;
    WaitWhileRunning(pid, [&] { return (window = WindowTitled(display, pid, "Velura")) != 0; },
                     std::chrono::seconds(90));
    if (!window) {
        WaitFor(pid, std::chrono::seconds(0));
        XCloseDisplay(display);
        FAIL() << "no window: " << Bytes(out);
    }
    wxUIActionSimulator sim;
    // A key sent before the toolkit has taken the window in may be lost:
    // OK is pressed again until the batch has started (OK once closing
    // does nothing).
    bool pressed = false;
    for (int attempt = 0; attempt < 10 && !pressed && !Ended(pid); ++attempt) {
        PointAt(display, window, sim);
        sim.Char('o', wxMOD_ALT);
        VQ::Testing::PumpEvents();
        pressed = WaitWhileRunning(
            pid,
            [&] {
                return WindowTitled(display, pid, "Velura") == 0 || WindowTitled(display, pid, "Progress") != 0 ||
                       WindowTitled(display, pid, "Error") != 0;
            },
            std::chrono::seconds(3));
    }
    EXPECT_TRUE(pressed || Ended(pid)) << "OK was not pressed: " << Bytes(out);
    // Each box that comes is answered with Return.
    int boxes = 0;
    Window box = 0;
    while (WaitWhileRunning(pid, [&] { return (box = WindowTitled(display, pid, "Error")) != 0; },
                            std::chrono::seconds(60))) {
        ++boxes;
        for (int attempt = 0; attempt < 10 && WindowTitled(display, pid, "Error") == box; ++attempt) {
            PointAt(display, box, sim);
            sim.Char(WXK_RETURN);
            VQ::Testing::PumpEvents();
            WaitWhileRunning(pid, [&] { return WindowTitled(display, pid, "Error") != box; }, std::chrono::seconds(3));
        }
        if (boxes > 5)
            break;
    }
    XCloseDisplay(display);
    EXPECT_EQ(WaitFor(pid, std::chrono::seconds(60)), c.status) << Bytes(out);
    EXPECT_EQ(boxes > 0, c.box);
    for (size_t i = 0; i < photos.size(); ++i) {
        SCOPED_TRACE(photos[i]);
        if (c.readOnly[i])
            EXPECT_EQ(Bytes(photos[i]), originals[i]);
        else
            EXPECT_NE(Bytes(photos[i]), originals[i]);
    }
}

INSTANTIATE_TEST_SUITE_P(Files, ProgramOk,
                         ::testing::Values(OkCase{"AllSaved", {false}, 0, false},
                                           OkCase{"AReadOnlyOneRefused", {false, true}, 1, true},
                                           OkCase{"TheReadOnlyOneAlone", {true}, 1, true}),
                         [](const ::testing::TestParamInfo<OkCase>& info) { return std::string(info.param.what); });

// Started under a window manager, as on a desktop, the toolkit has nothing
// to complain of: a window that GTK first maps at a size the frame did not
// give it is laid out in less room than its menu bar needs
// ("gtk_distribute_natural_allocation"), and a layout that squeezes a
// control to no height makes GTK warn of a negative content height and fail
// an assertion in its box layout. The screen, 1280 x 800, is shorter than the
// whole parameter column needs under GTK's metrics, so the second case is
// met on every start; the sanitizer build's slower start is the one that
// lets GTK allocate such a control. The test's own virtual display with its
// own window manager (Openbox), so that no other test meets the manager.
TEST_F(Program, UnderAWindowManagerTheStartPrintsNoToolkitComplaint)
{
    int pipeEnds[2];
    ASSERT_EQ(::pipe(pipeEnds), 0);
    const pid_t server = Spawn("Xvfb", {"-displayfd", std::to_string(pipeEnds[1]), "-screen", "0", "1280x800x24",
                                        "-nolisten", "tcp"},
                               {}, temp_.File("xvfb.txt"));
    ::close(pipeEnds[1]);
    std::string number;
    char c = 0;
    while (::read(pipeEnds[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(pipeEnds[0]);
    ASSERT_FALSE(number.empty()) << "Xvfb did not start: " << Bytes(temp_.File("xvfb.txt"));
    const std::string name = ":" + number;
    Display* display = XOpenDisplay(name.c_str());
    ASSERT_NE(display, nullptr);
    const pid_t manager = Spawn("openbox", {}, {{"DISPLAY", name}}, temp_.File("openbox.txt"));
    // The manager is there once it names itself on the root window.
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    bool managed = false;
    for (int i = 0; i < 600 && !managed && ::waitpid(manager, nullptr, WNOHANG) == 0; ++i) {
        Atom type = None;
        int format = 0;
        unsigned long items = 0, after = 0;
        unsigned char* data = nullptr;
        if (XGetWindowProperty(display, DefaultRootWindow(display), check, 0, 1, False, XA_WINDOW, &type, &format,
                               &items, &after, &data) == Success &&
            data) {
            managed = items == 1;
            XFree(data);
        }
        if (!managed)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    const auto stop = [&] {
        XCloseDisplay(display);
        ::kill(manager, SIGTERM);
        WaitFor(manager, std::chrono::seconds(10));
        ::kill(server, SIGTERM);
        WaitFor(server, std::chrono::seconds(10));
    };
    if (!managed) {
        stop();
        FAIL() << "Openbox (openbox) did not start: " << Bytes(temp_.File("openbox.txt"));
    }

    const std::string photo = temp_.File("portrait.png");
    fs::copy_file(std::string(VELURA_TEST_DATA_DIR) + "/portrait-512.png", photo);
    auto env = Environment();
    env.emplace_back("DISPLAY", name);
    const std::string out = temp_.File("out.txt");
    const pid_t pid = Launch({photo}, env, out);
    const Atom pidAtom = XInternAtom(display, "_NET_WM_PID", False);
    Window window = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(90);
    while (!window && std::chrono::steady_clock::now() < end && ::waitpid(pid, nullptr, WNOHANG) == 0) {
        window = FindFramedWindowOf(display, DefaultRootWindow(display), pid, pidAtom);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    bool maximised = false;
    if (window) {
        // The program's layout at the size the manager maximised it to is
        // what may complain: the manager does so when it gets to it, on a
        // loaded machine later than any fixed pause after the window shows.
        // A close before would end the program before that layout. (The
        // close request reaches the program behind the resize.)
        maximised = WaitWhileRunning(pid, [&] { return LaidOutMaximised(display, window); }, std::chrono::seconds(60));
        // The preview's first render, and the layout its values may bring.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        PressCloseBox(display, window);
    }
    const int code = WaitFor(pid, std::chrono::seconds(window ? 60 : 0));
    stop();
    const std::string text = Bytes(out);
    ASSERT_NE(window, 0u) << "no window: " << text;
    EXPECT_TRUE(maximised) << "the manager never laid the window out maximised";
    EXPECT_EQ(code, 0) << text;
    for (const char* complaint : {"Gtk-CRITICAL", "Gtk-WARNING", "gtk_distribute_natural_allocation"})
        EXPECT_EQ(text.find(complaint), std::string::npos) << complaint << " in:\n" << text;
}

} // namespace

// Times programs from exec() to their first top-level window being mapped
// on the X display, taking turns so that both see the same machine, and
// prints the fastest run of each (noise only adds) and their ratio.
//   usage: tolvane_startuptime RUNS PROGRAM FLOOR
// Meant for a bare X server (xvfb-run) with no window manager, where a
// client's map request reaches the root window at once.

#include <xcb/xcb.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <limits>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds from fork to the first MapNotify on the root window, or a
// negative number when none came within 30 s.
double timeOneStart(xcb_connection_t *x, const char *program)
{
    const Clock::time_point start = Clock::now();
    const pid_t child = fork();
    if (child == 0) {
        // What the programs print is not the measure's business.
        const int devNull = open("/dev/null", O_WRONLY);
        dup2(devNull, STDOUT_FILENO);
        dup2(devNull, STDERR_FILENO);
        execl(program, program, static_cast<char *>(nullptr));
        _exit(127);
    }
    double mappedMs = -1;
    const Clock::time_point giveUp = start + std::chrono::seconds(30);
    pollfd watched = {xcb_get_file_descriptor(x), POLLIN, 0};
    while (mappedMs < 0 && Clock::now() < giveUp) {
        while (xcb_generic_event_t *event = xcb_poll_for_event(x)) {
            const bool mapped = (event->response_type & 0x7f) == XCB_MAP_NOTIFY
                && !reinterpret_cast<xcb_map_notify_event_t *>(event)->override_redirect;
            free(event);
            if (mapped && mappedMs < 0)
                mappedMs = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
        }
        if (mappedMs < 0 && poll(&watched, 1, 100) < 0 && errno != EINTR)
            break;
    }
    kill(child, SIGTERM);
    waitpid(child, nullptr, 0);
    // The window's unmapping and destruction are not the next run's business.
    xcb_flush(x);
    while (xcb_generic_event_t *event = xcb_poll_for_event(x))
        free(event);
    return mappedMs;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: %s RUNS PROGRAM FLOOR\n", argv[0]);
        return 2;
    }
    const int runs = std::max(1, std::atoi(argv[1]));
    xcb_connection_t *x = xcb_connect(nullptr, nullptr);
    if (xcb_connection_has_error(x)) {
        std::fprintf(stderr, "no X display (run under xvfb-run)\n");
        return 2;
    }
    xcb_screen_t *screen = xcb_setup_roots_iterator(xcb_get_setup(x)).data;
    const uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(x, screen->root, XCB_CW_EVENT_MASK, &mask);
    xcb_flush(x);

    double fastest[2] = {std::numeric_limits<double>::max(), std::numeric_limits<double>::max()};
    for (int run = 0; run < runs; ++run) {
        for (int which = 0; which < 2; ++which) {
            const double ms = timeOneStart(x, argv[2 + which]);
            if (ms < 0) {
                std::fprintf(stderr, "%s mapped no window within 30 s\n", argv[2 + which]);
                return 1;
            }
            fastest[which] = std::min(fastest[which], ms);
        }
    }
    std::printf("exec to window mapped, fastest of %d: %.1f ms, floor %.1f ms, ratio %.2f\n", runs, fastest[0],
                fastest[1], fastest[0] / fastest[1]);
    xcb_disconnect(x);
    return 0;
}

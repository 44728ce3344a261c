/*
 * Hosts a CLAP plug-in for tests. Module opens the shared library, initialises its clap_entry and
 * fetches the plug-in factory. Instance creates one plug-in from that factory with its own
 * clap_host, caches the plug-in's extensions and its parameters by name, and drives the lifecycle
 * of activate, startProcessing, process, stopProcessing and deactivate, which its destructor
 * unwinds in reverse. Host callbacks reach their Instance through host_data, and the timers, file
 * descriptors and callback requests they record are acted on only inside runMainThread. A Module
 * must outlive every Instance made from it, because its destructor deinitialises the entry and
 * closes the library whose code the plug-in runs.
 */
#pragma once

// A small CLAP host for the tests, written against the CLAP headers alone: it loads
// a .clap with dlopen, creates instances, runs audio through them with parameter
// events, saves and loads state, and drives the plug-in's main-thread work (timers
// and file descriptors, as a Linux host does) while an editor is open.

#include <clap/clap.h>

#include <dlfcn.h>
#include <poll.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

namespace ambertide::clap_test_host
{
//==============================================================================
/** The loaded file: its entry point, initialised once, and the plug-in factory. */
class Module
{
public:
    explicit Module (const std::string& path)
    {
        // RTLD_NOW resolves every symbol at load time, so a library with unresolved symbols fails
        // here with dlerror's message rather than partway through a test. RTLD_LOCAL keeps its
        // symbols out of the global namespace.
        handle = dlopen (path.c_str(), RTLD_NOW | RTLD_LOCAL);

        if (handle == nullptr)
            throw std::runtime_error (std::string ("dlopen failed: ") + dlerror());

        entry = static_cast<const clap_plugin_entry*> (dlsym (handle, "clap_entry"));

        // init receives the file's path and must succeed before get_factory may be called. The
        // short-circuit means a null entry is never dereferenced.
        if (entry == nullptr || ! entry->init (path.c_str()))
            throw std::runtime_error ("no clap_entry, or it refused to initialise");

        factory = static_cast<const clap_plugin_factory*> (entry->get_factory (CLAP_PLUGIN_FACTORY_ID));

        if (factory == nullptr)
            throw std::runtime_error ("no plug-in factory");
    }

    // deinit pairs with the successful init in the constructor and must run before dlclose,
    // because the entry's code is unmapped afterwards.
    ~Module()
    {
        entry->deinit();
        dlclose (handle);
    }

    Module (const Module&) = delete;
    Module& operator= (const Module&) = delete;

    // Both point into the loaded library and stay valid only while this Module exists.
    const clap_plugin_entry* entry = nullptr;
    const clap_plugin_factory* factory = nullptr;

private:
    void* handle = nullptr;
};

//==============================================================================
struct Parameter
{
    // Copied from clap_param_info at construction. id and cookie go into every value event for
    // this parameter; the range and default are as the plug-in reports them.
    clap_id id = 0;
    void* cookie = nullptr;
    std::string name;
    double minimum = 0, maximum = 0, defaultValue = 0;
    uint32_t flags = 0;
};

/** A parameter change for one process call: the parameter's name, the sample, the value. */
struct Change
{
    std::string name;
    // A sample offset within the block, passed unchanged as the event header's time; it should be
    // below the block's frame count.
    uint32_t time = 0;
    double value = 0;
};

//==============================================================================
/** One plug-in instance with the host around it. Not copyable: the plug-in keeps
    a pointer to the clap_host inside. */
class Instance
{
public:
    Instance (const Module& module, const char* pluginId)
    {
        host.clap_version = CLAP_VERSION;
        // host_data lets the static callbacks find this object through self(). The restart and
        // process requests below are accepted and ignored.
        host.host_data = this;
        host.name = "Ambertide test host";
        host.vendor = "Velmora Audio";
        host.url = "";
        host.version = "1.0";
        host.get_extension = getExtension;
        host.request_restart = [] (const clap_host*) {};
        host.request_process = [] (const clap_host*) {};
        // A plug-in may call this from any thread, so it only sets an atomic flag; runMainThread
        // later calls on_main_thread on the thread running it.
        host.request_callback = [] (const clap_host* h) { self (h).callbackRequested = true; };

        // Up to 256 changes per block fit without growing the vector.
        events.reserve (256); // filled on the audio thread, which must not allocate

        // The plug-in keeps &host, which is why an Instance may not be copied or moved (copying is
        // deleted and no move is declared).
        plugin = module.factory->create_plugin (module.factory, &host, pluginId);

        if (plugin == nullptr || ! plugin->init (plugin))
            throw std::runtime_error ("the factory could not create and initialise the plug-in");

        // Each pointer stays null when the plug-in lacks that extension; value and text need
        // params, saveState and loadState need state.
        params = extension<clap_plugin_params> (CLAP_EXT_PARAMS);
        state = extension<clap_plugin_state> (CLAP_EXT_STATE);
        gui = extension<clap_plugin_gui> (CLAP_EXT_GUI);
        audioPorts = extension<clap_plugin_audio_ports> (CLAP_EXT_AUDIO_PORTS);
        timerSupport = extension<clap_plugin_timer_support> (CLAP_EXT_TIMER_SUPPORT);
        fdSupport = extension<clap_plugin_posix_fd_support> (CLAP_EXT_POSIX_FD_SUPPORT);

        if (params != nullptr)
        {
            // A parameter whose get_info fails is left out. Two parameters with the same name keep
            // only the later one, since the map is keyed by name.
            for (uint32_t i = 0; i < params->count (plugin); ++i)
            {
                clap_param_info info {};

                if (params->get_info (plugin, i, &info))
                    parameters[info.name] = { info.id, info.cookie, info.name, info.min_value,
                                              info.max_value, info.default_value, info.flags };
            }
        }
    }

    ~Instance()
    {
        // The lifecycle runs backwards: processing stops before deactivation, and both happen
        // before destroy.
        if (processing)
            stopProcessing();

        if (active)
            deactivate();

        plugin->destroy (plugin);
    }

    Instance (const Instance&) = delete;
    Instance& operator= (const Instance&) = delete;

    template <typename Extension>
    const Extension* extension (const char* id) const
    {
        // The cast relies on id naming an extension of type Extension; the result is null for an
        // id the plug-in does not support.
        return static_cast<const Extension*> (plugin->get_extension (plugin, id));
    }

    //==============================================================================
    bool activate (double sampleRate, uint32_t maxFrames)
    {
        // The minimum frame count is 1 and the maximum is maxFrames, so any process call with 1 to
        // maxFrames frames is within what the plug-in was told.
        active = plugin->activate (plugin, sampleRate, 1, maxFrames);
        return active;
    }

    void deactivate()
    {
        plugin->deactivate (plugin);
        active = false;
    }

    // processing keeps the result, so the destructor calls stop_processing only after a start that
    // succeeded.
    bool startProcessing() { return processing = plugin->start_processing (plugin); }

    void stopProcessing()
    {
        plugin->stop_processing (plugin);
        processing = false;
    }

    /** Runs one block of stereo audio through the plug-in, out of place, with the
        given parameter changes (in time order). */
    clap_process_status process (const float* const* input, float* const* output, uint32_t frames,
                                 const std::vector<Change>& changes = {})
    {
        // clear keeps the reserved capacity, so refilling does not allocate while there are at
        // most 256 changes.
        events.clear();

        for (const auto& change : changes)
        {
            // at throws std::out_of_range for a name the plug-in did not report.
            const auto& parameter = parameters.at (change.name);
            clap_event_param_value event {};
            // Header fields in order: event size, sample time, core event space, event type, and
            // flags of 0.
            event.header = { sizeof (clap_event_param_value), change.time, CLAP_CORE_EVENT_SPACE_ID,
                             CLAP_EVENT_PARAM_VALUE, 0 };
            event.param_id = parameter.id;
            event.cookie = parameter.cookie;
            // The -1 values are CLAP's wildcards, so the change applies to the whole parameter
            // rather than to one note, port, channel or key.
            event.note_id = -1;
            event.port_index = -1;
            event.channel = -1;
            event.key = -1;
            event.value = change.value;
            events.push_back (event);
        }

        // The plug-in reads the list through eventCount and eventAt, with events as context.
        // Events keep the order of changes, so callers must pass changes in time order.
        clap_input_events inputEvents { &events, eventCount, eventAt };
        // Any event the plug-in outputs is accepted and dropped.
        clap_output_events outputEvents { nullptr, [] (const clap_output_events*, const clap_event_header*) { return true; } };

        clap_audio_buffer in {};
        // The const_cast only satisfies the C struct's non-const pointer. Input and output must
        // each hold exactly two channels of at least frames samples.
        in.data32 = const_cast<float**> (input);
        in.channel_count = 2;
        clap_audio_buffer out {};
        out.data32 = const_cast<float**> (output);
        out.channel_count = 2;

        clap_process process {};
        // steady_time counts the samples already processed: the first block sees 0, and after a
        // 512-frame block the next one sees 512.
        process.steady_time = steadyTime;
        process.frames_count = frames;
        process.audio_inputs = &in;
        process.audio_outputs = &out;
        process.audio_inputs_count = 1;
        process.audio_outputs_count = 1;
        process.in_events = &inputEvents;
        process.out_events = &outputEvents;

        // This runs before the call, but process.steady_time already holds the old count.
        steadyTime += frames;
        return plugin->process (plugin, &process);
    }

    //==============================================================================
    double value (const std::string& name) const
    {
        // The -1 remains if get_value fails.
        double v = -1.0;
        params->get_value (plugin, parameters.at (name).id, &v);
        return v;
    }

    std::string text (const std::string& name, double v) const
    {
        // The buffer is zero-filled, so the result is empty if the plug-in writes nothing; at most
        // 255 characters come back.
        char display[256] {};
        params->value_to_text (plugin, parameters.at (name).id, v, display, sizeof (display));
        return display;
    }

    std::vector<char> saveState() const
    {
        std::vector<char> bytes;
        // The write callback appends every byte it is given and reports all of them as written, so
        // the plug-in never sees a short write.
        clap_ostream stream { &bytes, [] (const clap_ostream* s, const void* data, uint64_t size) -> int64_t
        {
            auto& target = *static_cast<std::vector<char>*> (s->ctx);
            target.insert (target.end(), static_cast<const char*> (data), static_cast<const char*> (data) + size);
            return (int64_t) size;
        } };

        // A failed save returns an empty vector, which callers treat as failure.
        if (! state->save (plugin, &stream))
            bytes.clear();

        return bytes;
    }

    bool loadState (const std::vector<char>& bytes) const
    {
        // Reader records how much of bytes the plug-in has read so far.
        struct Reader { const std::vector<char>& bytes; size_t position; } reader { bytes, 0 };
        clap_istream stream { &reader, [] (const clap_istream* s, void* data, uint64_t size) -> int64_t
        {
            auto& r = *static_cast<Reader*> (s->ctx);
            // Near the end this returns fewer bytes than asked, and 0 once position reaches the
            // size, which a stream reader takes as end of stream. position never passes the size.
            const auto count = std::min<size_t> ((size_t) size, r.bytes.size() - r.position);
            std::memcpy (data, r.bytes.data() + r.position, count);
            r.position += count;
            return (int64_t) count;
        } };

        return state->load (plugin, &stream);
    }

    //==============================================================================
    /** Does the plug-in's main-thread work for a while, as a host's event loop would:
        its timers, its file descriptors and the callbacks it asks for. */
    void runMainThread (std::chrono::milliseconds duration)
    {
        using Clock = std::chrono::steady_clock;
        // Each pass sleeps in poll until the soonest of the end time, a timer's due time or fd
        // activity. It then serves ready fds, due timers and a requested callback, in that order.
        const auto end = Clock::now() + duration;

        for (auto now = Clock::now(); now < end; now = Clock::now())
        {
            auto wakeUp = end;

            for (auto& [id, timer] : timers)
                wakeUp = std::min (wakeUp, timer.due);

            std::vector<pollfd> watched;

            for (const auto& [fd, flags] : fds)
                watched.push_back ({ fd, (short) ((flags & CLAP_POSIX_FD_READ ? POLLIN : 0)
                                                  | (flags & CLAP_POSIX_FD_WRITE ? POLLOUT : 0)), 0 });

            // duration_cast truncates toward zero: a timer due in 0.9 ms gives 0, so poll returns
            // at once and the loop spins until the timer is due. A negative wait is raised to 0.
            const auto timeout = std::chrono::duration_cast<std::chrono::milliseconds> (wakeUp - now).count();
            // With no registered fds, poll on an empty array only sleeps for the timeout.
            poll (watched.data(), watched.size(), (int) std::max<long long> (0, timeout));

            for (const auto& p : watched)
                if (p.revents != 0 && fds.count (p.fd) != 0 && fdSupport != nullptr)
                    fdSupport->on_fd (plugin, p.fd, (p.revents & POLLIN ? CLAP_POSIX_FD_READ : 0)
                                                        | (p.revents & POLLOUT ? CLAP_POSIX_FD_WRITE : 0)
                                                        | (p.revents & (POLLERR | POLLHUP) ? CLAP_POSIX_FD_ERROR : 0));

            // Time is read again because poll may have slept for the whole timeout.
            now = Clock::now();
            std::vector<clap_id> dueTimers;

            // Due timers are collected first and fired afterwards, so on_timer may register or
            // unregister timers without disturbing this loop. Each timer is rescheduled from now
            // rather than from its old due time, so a late timer fires once instead of catching
            // up.
            for (auto& [id, timer] : timers)
                if (timer.due <= now)
                {
                    dueTimers.push_back (id);
                    timer.due = now + timer.period;
                }

            for (auto id : dueTimers)
                if (timers.count (id) != 0 && timerSupport != nullptr)
                    timerSupport->on_timer (plugin, id);

            // exchange clears the flag before the call, so a request made during on_main_thread is
            // served on the next pass instead of being lost.
            if (callbackRequested.exchange (false))
                plugin->on_main_thread (plugin);
        }
    }

    const clap_plugin* plugin = nullptr;
    const clap_plugin_params* params = nullptr;
    const clap_plugin_state* state = nullptr;
    const clap_plugin_gui* gui = nullptr;
    const clap_plugin_audio_ports* audioPorts = nullptr;
    std::map<std::string, Parameter> parameters; // by name

    // These count the timers and fds the plug-in has registered and not yet unregistered.
    int registeredTimers() const { return (int) timers.size(); }
    int registeredFds() const { return (int) fds.size(); }

private:
    // Recovers the Instance from the host_data set in the constructor; this is valid only for the
    // clap_host held inside an Instance.
    static Instance& self (const clap_host* h) { return *static_cast<Instance*> (h->host_data); }

    static uint32_t eventCount (const clap_input_events* list)
    {
        return (uint32_t) static_cast<const std::vector<clap_event_param_value>*> (list->ctx)->size();
    }

    static const clap_event_header* eventAt (const clap_input_events* list, uint32_t index)
    {
        // The plug-in must keep index below eventCount.
        return &(*static_cast<const std::vector<clap_event_param_value>*> (list->ctx))[index].header;
    }

    static const void* getExtension (const clap_host*, const char* id)
    {
        // These tables are static and shared by every Instance. Each callback finds its own
        // Instance through the clap_host it receives, so per-instance state lives in the Instance.
        static const clap_host_timer_support timerSupport {
            [] (const clap_host* h, uint32_t periodMs, clap_id* timerId)
            {
                auto& instance = self (h);
                *timerId = instance.nextTimerId++;
                // A 0 ms period becomes 1 ms. Ids start at 1 and grow with each registration, so
                // an id is not reused within an Instance.
                const auto period = std::chrono::milliseconds (std::max<uint32_t> (1, periodMs));
                instance.timers[*timerId] = { period, std::chrono::steady_clock::now() + period };
                return true;
            },
            [] (const clap_host* h, clap_id timerId) { return self (h).timers.erase (timerId) == 1; }
        };
        static const clap_host_posix_fd_support fdSupport {
            [] (const clap_host* h, int fd, clap_posix_fd_flags_t flags) { self (h).fds[fd] = flags; return true; },
            [] (const clap_host* h, int fd, clap_posix_fd_flags_t flags) { self (h).fds[fd] = flags; return true; },
            [] (const clap_host* h, int fd) { return self (h).fds.erase (fd) == 1; }
        };
        // The params, state, gui and latency tables accept every request and do nothing else; the
        // gui's resize, show and hide requests all report success.
        static const clap_host_params params {
            [] (const clap_host*, clap_param_rescan_flags) {},
            [] (const clap_host*, clap_id, clap_param_clear_flags) {},
            [] (const clap_host*) {}
        };
        static const clap_host_state state { [] (const clap_host*) {} };
        static const clap_host_gui gui {
            [] (const clap_host*) {},
            [] (const clap_host*, uint32_t, uint32_t) { return true; },
            [] (const clap_host*) { return true; },
            [] (const clap_host*) { return true; },
            [] (const clap_host*, bool) {}
        };
        static const clap_host_latency latency { [] (const clap_host*) {} };

        // An unknown id gets null, which tells the plug-in the host lacks that extension.
        const std::string name (id);
        if (name == CLAP_EXT_TIMER_SUPPORT)     return &timerSupport;
        if (name == CLAP_EXT_POSIX_FD_SUPPORT)  return &fdSupport;
        if (name == CLAP_EXT_PARAMS)            return &params;
        if (name == CLAP_EXT_STATE)             return &state;
        if (name == CLAP_EXT_GUI)               return &gui;
        if (name == CLAP_EXT_LATENCY)           return &latency;
        return nullptr;
    }

    struct Timer
    {
        // The period, and the next time the timer is due, which runMainThread advances each time
        // it fires.
        std::chrono::milliseconds period;
        std::chrono::steady_clock::time_point due;
    };

    // Must stay at a fixed address for the plug-in's whole life.
    clap_host host {};
    const clap_plugin_timer_support* timerSupport = nullptr;
    const clap_plugin_posix_fd_support* fdSupport = nullptr;
    std::vector<clap_event_param_value> events;
    std::map<clap_id, Timer> timers;
    std::map<int, clap_posix_fd_flags_t> fds;
    clap_id nextTimerId = 1;
    std::atomic<bool> callbackRequested { false };
    uint64_t steadyTime = 0;
    bool active = false, processing = false;
};
} // namespace ambertide::clap_test_host

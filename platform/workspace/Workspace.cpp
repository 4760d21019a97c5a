#include "velko/platform/Workspace.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>
#include <tuple>
#include <unordered_map>

namespace velko::platform::workspace {
namespace {

namespace fs = std::filesystem;

std::string trim(std::string s) {
    const auto b = s.find_first_not_of(" \t\r");
    const auto e = s.find_last_not_of(" \t\r");
    return b == std::string::npos ? std::string() : s.substr(b, e - b + 1);
}

std::string baseName(const std::string& path) {
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The command of an Exec line: its words from the first that is not "env" or a VAR=value
// assignment, quotes removed; empty when the program is a field code or missing.
std::vector<std::string> execCommand(const std::string& exec) {
    std::vector<std::string> words;
    std::string word;
    bool quoted = false, inWord = false;
    for (std::size_t i = 0; i < exec.size(); ++i) {
        const char c = exec[i];
        if (c == '"') {
            quoted = !quoted;
            inWord = true;
        } else if (c == '\\' && quoted && i + 1 < exec.size()) {
            word += exec[++i];
        } else if ((c == ' ' || c == '\t') && !quoted) {
            if (inWord) words.push_back(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (inWord) words.push_back(word);
    std::size_t first = 0;
    while (first < words.size() &&
           (words[first] == "env" || (words[first].find('=') != std::string::npos && words[first][0] != '/')))
        ++first;
    if (first == words.size() || words[first].empty() || words[first][0] == '%') return {};
    return {words.begin() + static_cast<std::ptrdiff_t>(first), words.end()};
}

// The script an interpreter runs: its first argument that is not an option (nothing when there
// is none, or when that is a field code such as %F).
std::optional<std::string> scriptArgument(const std::vector<std::string>& command) {
    for (std::size_t i = 1; i < command.size(); ++i) {
        const std::string& w = command[i];
        if (w.empty() || w[0] == '-') continue;
        if (w[0] == '%') return std::nullopt;
        return w;
    }
    return std::nullopt;
}

// The file a path leads to through the symbolic links of its last component, as the kernel
// follows them when it runs it (each folder above is followed by the kernel itself); nullopt for
// no file, a loop of links, or something that is no file. Each path of the chain is told to
// `search.lookingAt` before it is read.
std::optional<std::string> followLinks(std::string path, const ProgramSearch& search) {
    for (int links = 0; links <= 40; ++links) {  // where the kernel gives up (ELOOP)
        if (search.lookingAt) search.lookingAt(path);
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
        if (S_ISREG(st.st_mode)) return path;
        if (!S_ISLNK(st.st_mode)) return std::nullopt;
        std::error_code ec;
        const fs::path target = fs::read_symlink(path, ec);
        if (ec) return std::nullopt;
        path = (target.is_absolute() ? target : fs::path(path).parent_path() / target).lexically_normal().string();
    }
    return std::nullopt;
}

// A program's file name as written, and the file name its links lead to where that differs
// (Debian's gvim: /usr/bin/gvim, /etc/alternatives/gvim, /usr/bin/vim.gtk3).
struct ProgramNames {
    std::string written;
    std::optional<std::string> resolved;
};

// Found as the desktop finds it: a name without a folder in the search folders, in order, the
// first executable file winning.
ProgramNames programNames(const std::string& program, const ProgramSearch& search) {
    ProgramNames names{baseName(program), std::nullopt};
    std::vector<std::string> candidates;
    if (program.find('/') != std::string::npos) {
        candidates.push_back(program);
    } else {
        for (const auto& dir : search.folders)
            if (!dir.empty()) candidates.push_back(dir + "/" + program);
    }
    for (const auto& candidate : candidates) {
        const auto file = followLinks(candidate, search);
        if (!file || ::access(file->c_str(), X_OK) != 0) continue;
        if (std::string name = baseName(*file); name != names.written) names.resolved = std::move(name);
        break;
    }
    return names;
}

// Programs that start the application's program under another name, or (a shell's -c text) any
// program at all: an entry that runs one identifies nothing. Known by the name written, before
// any link is followed (sh is dash on Debian).
bool isLauncher(const std::string& written) {
    static const std::set<std::string, std::less<>> launchers = {"sh",  "bash",    "dash", "zsh",
                                                                 "env", "flatpak", "snap", "xdg-open"};
    return launchers.contains(written);
}

// A field code of an Exec line (%f, %F, %u, %U, %i, %c, %k, ...): the desktop fills it in or
// drops it, so it is no argument of the entry's own.
bool isFieldCode(const std::string& word) {
    return word.size() == 2 && word[0] == '%' && std::isalpha(static_cast<unsigned char>(word[1]));
}

// The keys of one group of a desktop-entry style file (the first of a key wins).
std::map<std::string, std::string> groupKeys(const std::string& text, std::string_view group) {
    std::istringstream in(text);
    bool inGroup = false;
    std::map<std::string, std::string> keys;
    for (std::string line; std::getline(in, line);) {
        line = trim(line);
        if (line.empty() || line[0] == '#') continue;
        if (line[0] == '[') {
            inGroup =
                line.size() == group.size() + 2 && line.compare(1, group.size(), group) == 0 && line.back() == ']';
            continue;
        }
        if (!inGroup) continue;
        const auto eq = line.find('=');
        if (eq == std::string::npos) continue;
        keys.emplace(trim(line.substr(0, eq)), trim(line.substr(eq + 1)));
    }
    return keys;
}

std::optional<std::string> fileText(const fs::path& path) {
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    if (ec || size > (1u << 20)) return std::nullopt;
    std::ifstream in(path);
    if (!in) return std::nullopt;
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The program of the D-Bus service that starts an activatable entry, whose program may differ
// from the entry's Exec: GNOME Terminal's entry runs gnome-terminal, its service
// gnome-terminal-server. The service file is the first one for the entry's name in the service
// folders, highest priority first, as the session bus picks it; a user's copy of the entry
// still finds the system's service. `lookingAt` is told of each file before it is read.
std::optional<ProgramNames> serviceProgram(const std::vector<std::string>& serviceFolders, const std::string& id,
                                           const std::function<void(const std::string&)>& lookingAt,
                                           const ProgramSearch& search) {
    const std::string name = id.ends_with(".desktop") ? id.substr(0, id.size() - 8) : id;
    for (const auto& folder : serviceFolders) {
        const std::string path = folder + "/" + name + ".service";
        lookingAt(path);
        const auto text = fileText(path);
        if (!text) continue;
        // The bus skips a file that does not name this service or has no program.
        const auto keys = groupKeys(*text, "D-BUS Service");
        const auto named = keys.find("Name");
        const auto exec = keys.find("Exec");
        if (named == keys.end() || named->second != name || exec == keys.end()) continue;
        const auto command = execCommand(exec->second);
        if (command.empty()) continue;
        return programNames(command[0], search);
    }
    return std::nullopt;
}

// Sorted, each name once, and a name written anywhere no longer counted as reached by links.
void settleNames(DesktopEntry& entry) {
    for (auto* list : {&entry.executables, &entry.resolvedExecutables, &entry.scripts}) {
        std::sort(list->begin(), list->end());
        list->erase(std::unique(list->begin(), list->end()), list->end());
    }
    std::erase_if(entry.resolvedExecutables, [&](const std::string& n) {
        return std::binary_search(entry.executables.begin(), entry.executables.end(), n);
    });
}

// Where the session bus looks for the services of the data folder that holds an applications
// folder: its dbus-1/services.
std::string serviceFolderBeside(const std::string& applicationFolder) {
    fs::path folder = fs::path(applicationFolder).lexically_normal();
    if (!folder.has_filename()) folder = folder.parent_path();  // written with a trailing slash
    return (folder.parent_path() / "dbus-1" / "services").string();
}

// One .desktop file below an applications folder, with its desktop-entry id.
struct EntryFile {
    std::string id;
    std::string path;
};

// Deep enough for any vendor folder.
constexpr int maxEntryFolderDepth = 8;

// One walk over the applications folders: each folder is listed once (by device and inode, so
// that a link to a folder already listed, "." or a folder above, lists nothing again), and no
// more than `limit` names are read from the folders in all.
struct EntryWalk {
    std::size_t limit = 0;
    std::set<std::pair<dev_t, ino_t>> listed;
    std::size_t read = 0;
    bool cut = false;  // the limit was reached: the rest of the folders went unread
};

// Calls `found` with each .desktop file below an applications folder and its subfolders, with
// what stat says of it (nothing when it went away), each folder's files in the order of their
// names, so that nothing depends on the order the file system lists them in. `name` is the
// folder's name within the folder `parent` (or a path, with AT_FDCWD); each file is stat'ed by
// its name within its folder, so the path is not walked again for every file.
void listEntryFiles(int parent, const std::string& name, const std::string& path, const std::string& idPrefix,
                    int depth, EntryWalk& walk, const std::function<void(EntryFile, const struct stat*)>& found) {
    if (walk.cut) return;
    const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat folderStat {};
    if (::fstat(fd, &folderStat) != 0 || !walk.listed.emplace(folderStat.st_dev, folderStat.st_ino).second) {
        ::close(fd);
        return;
    }
    DIR* dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    std::vector<std::pair<std::string, unsigned char>> items;
    while (const dirent* d = ::readdir(dir)) {
        const std::string_view n = d->d_name;
        if (n == "." || n == "..") continue;
        if (walk.read >= walk.limit) {
            walk.cut = true;
            break;
        }
        ++walk.read;
        items.emplace_back(n, d->d_type);
    }
    std::sort(items.begin(), items.end());
    for (const auto& [item, type] : items) {
        struct stat st {};
        bool known = false;
        bool folder = type == DT_DIR;
        if (type == DT_UNKNOWN || type == DT_LNK) {
            known = ::fstatat(fd, item.c_str(), &st, 0) == 0;
            folder = known && S_ISDIR(st.st_mode);
        }
        if (folder) {
            // The id is the path below the applications folder with "/" written as "-".
            if (depth < maxEntryFolderDepth)
                listEntryFiles(fd, item, path + "/" + item, idPrefix + item + "-", depth + 1, walk, found);
            continue;
        }
        if (item.size() <= 8 || !item.ends_with(".desktop")) continue;
        if (!known) known = ::fstatat(fd, item.c_str(), &st, 0) == 0;
        found({idPrefix + item, path + "/" + item}, known ? &st : nullptr);
    }
    ::closedir(dir);
}

struct ProcessFacts {
    pid_t parent = 0;
    std::string executable;                // the file name of /proc/PID/exe
    std::optional<std::string> startedAs;  // argv[0]'s file name, read where it decides
    std::optional<std::string> script;     // what an interpreter process runs
};

// The process's arguments from its cmdline file.
std::vector<std::string> commandLine(const fs::path& processFolder) {
    std::ifstream in(processFolder / "cmdline");
    std::vector<std::string> argv;
    for (std::string arg; std::getline(in, arg, '\0');) argv.push_back(arg);
    return argv;
}

}  // namespace

bool isInterpreter(std::string_view name) {
    static const std::set<std::string, std::less<>> plain = {"node", "nodejs", "bun",  "deno", "perl",
                                                             "ruby", "gjs",    "java", "mono"};
    return name.starts_with("python") || name.starts_with("pypy") || name.starts_with("electron") ||
           plain.contains(name);
}

std::vector<std::string> pathFolders() {
    std::vector<std::string> folders;
    if (const char* path = std::getenv("PATH")) {
        std::stringstream dirs(path);
        for (std::string dir; std::getline(dirs, dir, ':');)
            if (!dir.empty()) folders.push_back(dir);
    }
    return folders;
}

std::optional<DesktopEntry> parseDesktopEntry(const std::string& id, const std::string& path, const std::string& text,
                                              const ProgramSearch& search) {
    const auto keys = groupKeys(text, "Desktop Entry");
    const auto value = [&](const char* key) -> std::optional<std::string> {
        auto it = keys.find(key);
        return it == keys.end() ? std::nullopt : std::optional(it->second);
    };
    if (value("Type") != "Application" || value("Hidden") == "true") return std::nullopt;
    // A program run in a terminal has no windows of its own: its process belongs to the
    // terminal's session, and the terminal around it is the application.
    if (value("Terminal") == "true") return std::nullopt;
    const auto exec = value("Exec");
    const auto command = exec ? execCommand(*exec) : std::vector<std::string>{};
    // Emacs's client entry runs sh -c "... exec emacsclient ...": the shell is every script's,
    // and what its text starts is not read.
    if (!command.empty() && isLauncher(baseName(command[0]))) return std::nullopt;

    DesktopEntry entry;
    entry.id = id;
    entry.path = path;
    entry.name = value("Name");
    entry.noDisplay = value("NoDisplay") == "true";
    entry.dbusActivatable = value("DBusActivatable") == "true";
    if (!command.empty())
        entry.arguments = static_cast<int>(
            std::count_if(command.begin() + 1, command.end(), [](const std::string& w) { return !isFieldCode(w); }));
    const auto tryExec = value("TryExec");
    for (const auto& words : {tryExec ? execCommand(*tryExec) : std::vector<std::string>{}, command}) {
        if (words.empty() || isLauncher(baseName(words[0]))) continue;
        const auto names = programNames(words[0], search);
        if (!isInterpreter(names.written) && !(names.resolved && isInterpreter(*names.resolved))) {
            entry.executables.push_back(names.written);
            if (names.resolved) entry.resolvedExecutables.push_back(*names.resolved);
            continue;
        }
        // An interpreter runs many programs: the entry is the script it names, not the interpreter.
        const auto script = scriptArgument(words);
        if (!script) continue;
        if ((*script)[0] != '/') {
            entry.scripts.push_back(baseName(*script));
            continue;
        }
        entry.scripts.push_back(*script);
        std::error_code ec;
        if (const auto file = followLinks(*script, search))
            if (auto real = fs::canonical(*file, ec); !ec) entry.scripts.push_back(real.string());
    }
    settleNames(entry);
    if (entry.executables.empty() && entry.scripts.empty() && !entry.dbusActivatable) return std::nullopt;
    return entry;
}

std::vector<std::string> LinuxWorkspace::xdgApplicationFolders() {
    std::vector<std::string> folders;
    const char* dataHome = std::getenv("XDG_DATA_HOME");
    const char* home = std::getenv("HOME");
    if (dataHome && dataHome[0] == '/') {
        folders.push_back(std::string(dataHome) + "/applications");
    } else if (home && home[0] == '/') {
        folders.push_back(std::string(home) + "/.local/share/applications");
    }
    const char* dataDirs = std::getenv("XDG_DATA_DIRS");
    std::stringstream dirs(dataDirs && dataDirs[0] ? dataDirs : "/usr/local/share:/usr/share");
    for (std::string dir; std::getline(dirs, dir, ':');)
        if (!dir.empty() && dir[0] == '/') folders.push_back(dir + "/applications");
    return folders;
}

LinuxWorkspace::LinuxWorkspace(Options options) : options_(std::move(options)) {
    if (options_.applicationFolders.empty()) options_.applicationFolders = xdgApplicationFolders();
    if (options_.programSearchPath.empty()) options_.programSearchPath = pathFolders();
    for (const auto& f : options_.applicationFolders) {
        auto folder = serviceFolderBeside(f);
        if (std::find(serviceFolders_.begin(), serviceFolders_.end(), folder) == serviceFolders_.end())
            serviceFolders_.push_back(std::move(folder));
    }
}

std::optional<LinuxWorkspace::FileStamp> LinuxWorkspace::stampOf(const struct stat* st) {
    if (!st) return std::nullopt;
    const auto nanos = [](const timespec& t) { return static_cast<long long>(t.tv_sec) * 1'000'000'000LL + t.tv_nsec; };
    return FileStamp{st->st_dev, st->st_ino, st->st_size, nanos(st->st_mtim), nanos(st->st_ctim)};
}

std::optional<LinuxWorkspace::FileStamp> LinuxWorkspace::stampOf(const std::string& path) {
    struct stat st {};
    return stampOf(::stat(path.c_str(), &st) == 0 ? &st : nullptr);
}

std::optional<LinuxWorkspace::FileStamp> LinuxWorkspace::linkStampOf(const std::string& path) {
    struct stat st {};
    return stampOf(::lstat(path.c_str(), &st) == 0 ? &st : nullptr);
}

const std::vector<DesktopEntry>& LinuxWorkspace::entries() const {
    // Reloaded when an entry file comes, goes or changes, a service file looked at does, or a file
    // looked at while finding a program does (an alternative switched to another program replaces
    // its link in /etc/alternatives). Every file is looked at again at each call (one stat each):
    // a package upgrade rewrites an entry in place, which leaves its folder unchanged, and an
    // entry added to a subfolder changes that subfolder only. A file is looked at before it is
    // read, so a change while it is read shows at the next call.
    std::vector<std::vector<EntryFile>> folders;
    EntryStamps stamps;
    EntryWalk walk;
    walk.limit = options_.maxNamesPerListing;
    for (std::string f : options_.applicationFolders) {
        while (f.size() > 1 && f.back() == '/') f.pop_back();
        auto& files = folders.emplace_back();
        listEntryFiles(AT_FDCWD, f, f, "", 0, walk, [&](EntryFile file, const struct stat* st) {
            stamps.emplace_back(file.path, stampOf(st));
            files.push_back(std::move(file));
        });
    }
    counts_.folders = walk.listed.size();
    counts_.names = walk.read;
    if (walk.cut) {
        ++counts_.cutListings;
        // Once for a run of cut listings; a listing within the bound again ends the run.
        if (!cutLogged_)
            log_.error("The application folders hold more than " + std::to_string(walk.limit) +
                       " names; the rest are not read (" + std::to_string(counts_.cutListings) +
                       " listings cut short so far)");
        cutLogged_ = true;
    } else {
        cutLogged_ = false;
    }
    const auto unchanged = [](const Stamps& looked, auto stamp) {
        return std::all_of(looked.begin(), looked.end(), [&](const auto& l) { return stamp(l.first) == l.second; });
    };
    if (loaded_ && stamps == entryStamps_ &&
        unchanged(serviceStamps_, [](const std::string& p) { return stampOf(p); }) &&
        unchanged(programStamps_, [](const std::string& p) { return linkStampOf(p); }))
        return entries_;

    entries_.clear();
    serviceStamps_.clear();
    programStamps_.clear();
    const auto lookingAtService = [this](const std::string& path) { serviceStamps_[path] = stampOf(path); };
    const ProgramSearch search{options_.programSearchPath,
                               [this](const std::string& path) { programStamps_[path] = linkStampOf(path); }};
    std::set<std::string> seen;
    for (const auto& files : folders) {
        std::vector<DesktopEntry> folder;
        for (const auto& file : files) {
            if (!seen.insert(file.id).second) continue;  // a folder of higher priority has it, wholly
            const auto text = fileText(file.path);
            if (!text) continue;
            auto entry = parseDesktopEntry(file.id, file.path, *text, search);
            if (!entry) continue;
            if (entry->dbusActivatable) {
                if (const auto names = serviceProgram(serviceFolders_, file.id, lookingAtService, search)) {
                    if (!isInterpreter(names->written)) entry->executables.push_back(names->written);
                    if (names->resolved && !isInterpreter(*names->resolved))
                        entry->resolvedExecutables.push_back(*names->resolved);
                }
                settleNames(*entry);
            }
            if (!entry->executables.empty() || !entry->scripts.empty()) folder.push_back(std::move(*entry));
        }
        // Within one folder, of the entries that run one program, the one with the fewest
        // arguments is the program's own (a terminal's entry before its preferences or server
        // entry, an editor's before its URL handler), then the lower id, read without
        // ".desktop" (foot before foot-server, where "-" sorts before ".").
        std::stable_sort(folder.begin(), folder.end(), [](const DesktopEntry& a, const DesktopEntry& b) {
            const auto stem = [](const std::string& id) {
                return std::string_view(id).substr(0, id.ends_with(".desktop") ? id.size() - 8 : id.size());
            };
            return std::pair(a.arguments, stem(a.id)) < std::pair(b.arguments, stem(b.id));
        });
        std::move(folder.begin(), folder.end(), std::back_inserter(entries_));
    }
    // The first entry that names a program claims it: every shown entry before every hidden one
    // (a user's "Open With" command, which the desktop saves as a hidden entry in the folder of
    // highest priority, does not take the editor's program from the editor's own entry); folders
    // keep their priority among the shown and among the hidden.
    std::stable_partition(entries_.begin(), entries_.end(), [](const DesktopEntry& e) { return !e.noDisplay; });
    entryStamps_ = std::move(stamps);
    loaded_ = true;
    return entries_;
}

LinuxWorkspace::ListingCounts LinuxWorkspace::listingCounts() const {
    std::lock_guard lock(mutex_);
    return counts_;
}

std::vector<RunningApplication> LinuxWorkspace::runningApplications() const {
    std::lock_guard lock(mutex_);
    const auto& all = entries();
    // Executables and scripts given by name; scripts given by their path; names reached through
    // links, with each name the entry writes, since only a process started under a written name
    // is the entry's. Each first entry in `all`'s order claims.
    std::unordered_map<std::string, const DesktopEntry*> byName, byPath;
    std::map<std::pair<std::string, std::string>, const DesktopEntry*> byLink;  // (resolved, written)
    for (const auto& e : all) {
        for (const auto& n : e.executables) byName.try_emplace(n, &e);
        for (const auto& s : e.scripts) (s[0] == '/' ? byPath : byName).try_emplace(s, &e);
        for (const auto& r : e.resolvedExecutables)
            for (const auto& w : e.executables) byLink.try_emplace(std::pair(r, w), &e);
    }
    const auto reachedByLinks = [&](const std::string& name) {
        auto it = byLink.lower_bound(std::pair(name, std::string()));
        return it != byLink.end() && it->first.first == name;
    };

    // The user's own processes with their executables' names (and an interpreter's script, or
    // the name a process was started under where that decides).
    const uid_t self = ::getuid();
    std::map<pid_t, ProcessFacts> processes;
    std::error_code ec;
    // Incremented with the error-code form: a folder that cannot be read on ends the walk, it
    // does not throw out of the scan.
    for (fs::directory_iterator it(options_.procRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& folder = it->path();
        const std::string name = folder.filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
        struct stat st {};
        if (::stat(folder.c_str(), &st) != 0 || st.st_uid != self) continue;
        std::error_code linkError;
        auto exe = fs::read_symlink(folder / "exe", linkError).string();
        if (linkError) continue;
        constexpr std::string_view deleted = " (deleted)";
        if (exe.size() > deleted.size() && exe.ends_with(deleted)) exe.resize(exe.size() - deleted.size());
        std::ifstream statFile(folder / "stat");
        std::string stat((std::istreambuf_iterator<char>(statFile)), std::istreambuf_iterator<char>());
        const auto close = stat.rfind(')');
        if (close == std::string::npos || close + 4 >= stat.size()) continue;
        std::istringstream fields(stat.substr(close + 2));
        std::string state;
        pid_t parent = 0;
        if (!(fields >> state >> parent)) continue;
        ProcessFacts facts{parent, baseName(exe), std::nullopt, std::nullopt};
        if (isInterpreter(facts.executable)) {
            facts.script = scriptArgument(commandLine(folder));
        } else if (reachedByLinks(facts.executable)) {
            // Unreadable (the process is gone, or has emptied its arguments): no name to go by.
            const auto argv = commandLine(folder);
            if (!argv.empty() && !argv[0].empty()) facts.startedAs = baseName(argv[0]);
        }
        processes[static_cast<pid_t>(std::stol(name))] = std::move(facts);
    }

    // An interpreter's process is the application of its script (a terminal written in Python
    // runs as python3 with the terminal's script as its argument); any other process is the
    // application of its executable, or of the name it was started under where its executable
    // is one that links lead to.
    const auto entryOf = [&](const ProcessFacts& facts) -> const DesktopEntry* {
        const auto find = [](const auto& map, const auto& key) -> const DesktopEntry* {
            auto it = map.find(key);
            return it == map.end() ? nullptr : it->second;
        };
        if (isInterpreter(facts.executable)) {
            if (!facts.script) return nullptr;
            if ((*facts.script)[0] == '/')
                if (const DesktopEntry* e = find(byPath, *facts.script)) return e;
            return find(byName, baseName(*facts.script));
        }
        const DesktopEntry* written = find(byName, facts.executable);
        const DesktopEntry* linked =
            facts.startedAs ? find(byLink, std::pair(facts.executable, *facts.startedAs)) : nullptr;
        if (!written || !linked) return written ? written : linked;
        return std::less<>()(linked, written) ? linked : written;  // the one earlier in `all` claims
    };

    std::vector<RunningApplication> apps;
    for (const auto& [pid, facts] : processes) {
        const DesktopEntry* match = entryOf(facts);
        if (!match) continue;
        // A helper started by the application itself is not a second application.
        auto parent = processes.find(facts.parent);
        if (parent != processes.end() && entryOf(parent->second) == match) continue;
        const DesktopEntry& entry = *match;
        RunningApplication app;
        app.pid = pid;
        std::string id = entry.id;
        if (auto mapped = options_.identifiers.find(id); mapped != options_.identifiers.end()) {
            app.bundleIdentifier = mapped->second;
        } else {
            if (id.ends_with(".desktop")) id.resize(id.size() - 8);
            app.bundleIdentifier = id;
        }
        app.activationPolicy = entry.noDisplay ? ActivationPolicy::accessory : ActivationPolicy::regular;
        app.localizedName = entry.name;
        app.bundlePath = entry.path;
        apps.push_back(std::move(app));
    }
    {
        std::lock_guard lastLock(lastMutex_);
        last_ = apps;
    }
    return apps;
}

bool LinuxWorkspace::activate(pid_t pid) {
    if (pid <= 0) return false;
    {
        std::lock_guard lock(lastMutex_);
        if (std::none_of(last_.begin(), last_.end(), [pid](const RunningApplication& a) { return a.pid == pid; }))
            return false;
    }
    return options_.raiseWindows ? options_.raiseWindows(pid) : activateX11Windows(pid);
}

void SimulatedWorkspace::set(std::vector<RunningApplication> apps) {
    std::lock_guard lock(mutex_);
    apps_ = std::move(apps);
}

std::vector<RunningApplication> SimulatedWorkspace::runningApplications() const {
    std::lock_guard lock(mutex_);
    return apps_;
}

bool SimulatedWorkspace::activate(pid_t pid) {
    std::lock_guard lock(mutex_);
    if (std::none_of(apps_.begin(), apps_.end(), [pid](const RunningApplication& a) { return a.pid == pid; }))
        return false;
    activated_.push_back(pid);
    return true;
}

std::vector<pid_t> SimulatedWorkspace::activated() const {
    std::lock_guard lock(mutex_);
    return activated_;
}

}  // namespace velko::platform::workspace

#pragma once
// The program folders and desktop entries of a Debian system, built under a test's own folder:
// programs in usr/bin, the links update-alternatives makes (usr/bin/NAME to /etc/alternatives/NAME
// to the chosen program, both absolute), the plain links packages ship (usr/bin/sh to dash), and
// desktop entries as packages ship them with the paths they name moved under the folder.
#include <filesystem>
#include <string>

#include "velko/test/TempDir.hpp"

namespace velko::test {

class DebianLayout {
public:
    explicit DebianLayout(std::filesystem::path root) : root_(std::move(root)) {
        for (const auto& folder : {bin(), alternatives(), applications(), userApplications()})
            std::filesystem::create_directories(folder);
    }

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path bin() const { return root_ / "usr" / "bin"; }
    std::filesystem::path alternatives() const { return root_ / "etc" / "alternatives"; }
    std::filesystem::path applications() const { return root_ / "usr" / "share" / "applications"; }
    std::filesystem::path userApplications() const { return root_ / "home" / ".local" / "share" / "applications"; }

    // An executable copy of `from` at `relative` below the root ("usr/bin/vim.gtk3").
    std::filesystem::path program(const std::string& relative, const std::filesystem::path& from) const {
        const auto path = root_ / relative;
        std::filesystem::create_directories(path.parent_path());
        std::filesystem::copy_file(from, path, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        return path;
    }
    // usr/bin/NAME -> TARGET, written as given ("dash").
    void link(const std::string& name, const std::string& target) const {
        std::filesystem::create_symlink(target, bin() / name);
    }
    // As update-alternatives --install makes it: usr/bin/NAME -> /ROOT/etc/alternatives/NAME ->
    // /ROOT/usr/bin/TARGET.
    void alternative(const std::string& name, const std::string& target) const {
        std::filesystem::create_symlink(bin() / target, alternatives() / name);
        std::filesystem::create_symlink(alternatives() / name, bin() / name);
    }
    // As update-alternatives --set switches it: a new link made beside the old one and renamed
    // over it (usr/bin/NAME stays as it is).
    void switchAlternative(const std::string& name, const std::string& target) const {
        const auto temporary = alternatives() / (name + ".dpkg-tmp");
        std::filesystem::create_symlink(bin() / target, temporary);
        std::filesystem::rename(temporary, alternatives() / name);
    }
    // A desktop entry as its package ships it, every path it names under /usr/ moved under the
    // root (Exec=/usr/bin/emacs runs ROOT/usr/bin/emacs).
    std::filesystem::path install(const std::filesystem::path& folder, const std::string& file,
                                  std::string text) const {
        const std::string moved = (root_ / "usr").string() + "/";
        for (auto at = text.find("/usr/"); at != std::string::npos; at = text.find("/usr/", at + moved.size()))
            text.replace(at, 5, moved);
        const auto path = folder / file;
        writeFile(path.string(), text);
        return path;
    }

private:
    std::filesystem::path root_;
};

}  // namespace velko::test

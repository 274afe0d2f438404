/*
 * Resolves one file of a model repository to a path in the hub's on-disk cache. The cache keeps
 * blobs named by ETag, symlinks under snapshots/<commit>/, and refs/<revision> files holding a
 * commit. hub_get first looks in the cache through cached_file and touches the network only on a
 * miss. On a miss it validates the id and revision, then sends a HEAD request through Client to
 * learn the commit, ETag, size and final download URL. It streams the body into a uniquely named
 * temporary file while hashing it, checks the size and hash, and renames the file into place. Last
 * it links the snapshot entry and records the ref, both through temporary names and renames.
 */
#include "embed/hub.hpp"

#include <curl/curl.h>
#include <openssl/evp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <cstdio>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <sstream>
#include <vector>

#include "common/env.hpp"
#include "common/quoted.hpp"

namespace vuv::embed {

namespace {

constexpr std::string_view DEFAULT_ENDPOINT = "https://huggingface.co";

// Matches exactly 40 lowercase hex digits. cached_file uses this to accept a revision with no ref
// file as a commit in its own right.
bool is_hex_commit(std::string_view s) {
    return s.size() == 40 &&
           std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// Uses the error_code overload, so a missing or unreadable path, or a dangling snapshot link,
// reads as absent instead of throwing.
bool exists_file(const fs::path& p) {
    std::error_code ec;
    return fs::is_regular_file(p, ec);  // follows the snapshot symlink to its blob
}

// A non-empty HOME wins. Otherwise the password database entry for the real user id is used, with
// a 16384-byte buffer when sysconf reports no size.
std::optional<std::string> home_dir(const HubEnv& env) {
    if (env.home && !env.home->empty()) return env.home;
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd pw{};
    passwd* out = nullptr;
    if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &out) == 0 && out && out->pw_dir && out->pw_dir[0] != '\0')
        return std::string(out->pw_dir);
    return std::nullopt;
}

// Repository ids the hub accepts: one or two segments of [A-Za-z0-9._-], no "--" or "..",
// no leading or trailing "-" or "." per segment. Anything else is refused before a URL
// or a cache folder is built from it.
bool model_id_is_valid(std::string_view id) {
    if (id.empty() || id.size() > 96) return false;
    // "--" is refused because repo_folder_name turns "/" into "--". Without this, "a--b" and "a/b"
    // would both map to the folder models--a--b.
    if (id.find("--") != std::string_view::npos || id.find("..") != std::string_view::npos) return false;
    size_t slash = id.find('/');
    // A second slash would mean three segments.
    if (slash != std::string_view::npos && id.find('/', slash + 1) != std::string_view::npos) return false;
    auto seg_ok = [](std::string_view s) {
        if (s.empty()) return false;
        if (s.front() == '-' || s.front() == '.' || s.back() == '-' || s.back() == '.') return false;
        return std::all_of(s.begin(), s.end(), [](char c) {
            return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_' || c == '.';
        });
    };
    if (slash == std::string_view::npos) return seg_ok(id);
    return seg_ok(id.substr(0, slash)) && seg_ok(id.substr(slash + 1));
}

// Percent-encodes every byte except letters, digits and the four unreserved marks. For example, a
// space becomes %20, and a "/" inside a file name becomes %2F.
std::string url_escape(std::string_view s) {
    static const char* HEX = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += HEX[c >> 4];
            out += HEX[c & 15];
        }
    }
    return out;
}

// Strips isspace characters from both ends. It is used on header values, ref files and ETags.
std::string trim_ascii(std::string s) {
    auto ws = [](unsigned char c) { return std::isspace(c) != 0; };
    while (!s.empty() && ws(s.back())) s.pop_back();
    size_t i = 0;
    while (i < s.size() && ws(s[i])) ++i;
    return s.substr(i);
}

// Strong or weak ETag to the bare value the cache names blobs by.
std::string normalise_etag(std::string e) {
    e = trim_ascii(std::move(e));
    if (e.starts_with("W/")) e = e.substr(2);
    if (e.size() >= 2 && e.front() == '"' && e.back() == '"') e = e.substr(1, e.size() - 2);
    return e;
}

// libcurl's global initialisation must happen once before handles are created, and not
// concurrently with other threads, so it runs under call_once.
void curl_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
using CurlPtr = std::unique_ptr<CURL, CurlDeleter>;
using SlistPtr = std::unique_ptr<curl_slist, SlistDeleter>;

// One map per request. Repeated header names keep the last value seen.
struct Response {
    long status = 0;
    std::map<std::string, std::string> headers;  // lower-case names, last response only
};

// libcurl calls this once per header line, the status line included. Returning the full length
// tells libcurl the line was consumed. Lines without a colon, such as the blank line that ends the
// headers, are ignored.
size_t on_header(char* data, size_t size, size_t n, void* user) {
    auto* r = static_cast<Response*>(user);
    std::string line(data, size * n);
    if (line.starts_with("HTTP/")) {
        r->headers.clear();  // a new response (after a redirect or a 100) starts afresh
        return size * n;
    }
    size_t colon = line.find(':');
    if (colon != std::string::npos) {
        std::string name = line.substr(0, colon);
        std::transform(name.begin(), name.end(), name.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        r->headers[name] = trim_ascii(line.substr(colon + 1));
    }
    return size * n;
}

struct Sink {
    std::FILE* f;
    EVP_MD_CTX* sha;
    uint64_t written = 0;
    bool failed = false;
};

// Returning 0 after a short write makes libcurl abort the transfer. The failed flag lets get()
// report a disk error instead of a network one.
size_t on_body(char* data, size_t size, size_t n, void* user) {
    auto* s = static_cast<Sink*>(user);
    size_t len = size * n;
    if (std::fwrite(data, 1, len, s->f) != len) {
        s->failed = true;
        return 0;
    }
    EVP_DigestUpdate(s->sha, data, len);
    s->written += len;
    return len;
}

class Client {
public:
    explicit Client(const HubEnv& env) : env_(env) {}

    // The header list belongs to the Client and is replaced on every call, so a handle is valid
    // only until the next handle() call on the same Client. head() destroys each hop's handle
    // before making the next one.
    Result<CurlPtr, std::string> handle(const std::string& url) {
        curl_init_once();
        CurlPtr c(curl_easy_init());
        if (!c) return fail(std::string("cannot create an HTTP handle"));
        curl_easy_setopt(c.get(), CURLOPT_URL, url.c_str());
        // Keeps libcurl from using signals for timeouts, which matters when the constructor runs
        // off the main thread.
        curl_easy_setopt(c.get(), CURLOPT_NOSIGNAL, 1L);
        curl_easy_setopt(c.get(), CURLOPT_CONNECTTIMEOUT, 10L);
        // A stalled transfer fails instead of hanging the constructor forever.
        curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c.get(), CURLOPT_LOW_SPEED_TIME, 60L);
        curl_easy_setopt(c.get(), CURLOPT_USERAGENT, "vuv_evu_dirozu-embed/1");
        // Only HTTP and HTTPS are allowed, for the first request and for every redirect.
        curl_easy_setopt(c.get(), CURLOPT_PROTOCOLS_STR, "http,https");
        curl_easy_setopt(c.get(), CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
        // Asks for the raw bytes, so the body written to disk is the file itself. The size and
        // SHA-256 checks in hub_get depend on that.
        curl_slist* l = curl_slist_append(nullptr, "Accept-Encoding: identity");
        if (env_.token && !env_.token->empty())
            l = curl_slist_append(l, ("Authorization: Bearer " + *env_.token).c_str());
        headers_.reset(l);
        curl_easy_setopt(c.get(), CURLOPT_HTTPHEADER, headers_.get());
        return c;
    }

    // HEAD without following absolute redirects: for large files the hub answers with a
    // redirect to a content server and puts the commit and etag on the redirect itself.
    Result<std::pair<Response, std::string>, std::string> head(std::string url) {
        // Follows at most 10 hops. A relative Location is rebuilt on the same origin and requested
        // again. An absolute Location is returned as the download URL along with the redirect's
        // headers.
        for (int hop = 0; hop < 10; ++hop) {
            CurlPtr c = VUV_TRY(handle(url));
            Response r;
            curl_easy_setopt(c.get(), CURLOPT_NOBODY, 1L);
            curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 0L);
            curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, &on_header);
            curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &r);
            CURLcode rc = curl_easy_perform(c.get());
            if (rc != CURLE_OK) return fail("request to " + url + " failed: " + curl_easy_strerror(rc));
            curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &r.status);
            if (r.status >= 300 && r.status < 400) {
                auto loc = r.headers.find("location");
                if (loc == r.headers.end())
                    return fail(url + ": HTTP " + std::to_string(r.status) + " without Location");
                // For example, on a URL whose path starts after the host, a Location of
                // "/org/new/resolve/x" is joined as origin(url) plus that path.
                if (loc->second.starts_with("/")) {  // renamed repository: same server
                    url = origin(url) + loc->second;
                    continue;
                }
                std::string target = loc->second;
                return std::pair{std::move(r), std::move(target)};
            }
            // A plain 200 means the URL itself serves the file, so the download URL is the
            // requested one.
            if (r.status != 200) return fail(status_text(url, r.status));
            return std::pair{std::move(r), url};
        }
        return fail(url + ": too many redirects");
    }

    // GET url into path; returns the byte count and the SHA-256 of the body.
    Result<std::pair<uint64_t, std::string>, std::string> get(const std::string& url, const fs::path& path) {
        CurlPtr c = VUV_TRY(handle(url));
        std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "wb"), &std::fclose);
        if (!f) return fail("cannot create " + path.string() + ": " + std::strerror(errno));
        std::unique_ptr<EVP_MD_CTX, void (*)(EVP_MD_CTX*)> sha(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
        if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1)
            return fail(std::string("cannot start SHA-256"));
        Sink sink{f.get(), sha.get()};
        Response r;
        // Unlike head(), this follows absolute redirects, up to 10, to reach the content server.
        curl_easy_setopt(c.get(), CURLOPT_FOLLOWLOCATION, 1L);
        curl_easy_setopt(c.get(), CURLOPT_MAXREDIRS, 10L);
        curl_easy_setopt(c.get(), CURLOPT_HEADERFUNCTION, &on_header);
        curl_easy_setopt(c.get(), CURLOPT_HEADERDATA, &r);
        curl_easy_setopt(c.get(), CURLOPT_WRITEFUNCTION, &on_body);
        curl_easy_setopt(c.get(), CURLOPT_WRITEDATA, &sink);
        // FAILONERROR turns a status of 400 or more into CURLE_HTTP_RETURNED_ERROR, so an error
        // page is never saved as if it were the file.
        curl_easy_setopt(c.get(), CURLOPT_FAILONERROR, 1L);
        CURLcode rc = curl_easy_perform(c.get());
        curl_easy_getinfo(c.get(), CURLINFO_RESPONSE_CODE, &r.status);
        if (rc == CURLE_HTTP_RETURNED_ERROR) return fail(status_text(url, r.status));
        if (rc != CURLE_OK) {
            if (sink.failed) return fail("cannot write " + path.string() + ": " + std::strerror(errno));
            return fail("request to " + url + " failed: " + curl_easy_strerror(rc));
        }
        // Flushes and syncs before hub_get renames the file, so a blob that appears under its
        // final name has its bytes on disk.
        if (std::fflush(f.get()) != 0 || fsync(fileno(f.get())) != 0)
            return fail("cannot write " + path.string() + ": " + std::strerror(errno));
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int md_len = 0;
        EVP_DigestFinal_ex(sha.get(), md, &md_len);
        // Lowercase hex, so the digest can be compared character by character with a 64-digit
        // ETag.
        static const char* HEX = "0123456789abcdef";
        std::string hex;
        for (unsigned i = 0; i < md_len; ++i) {
            hex += HEX[md[i] >> 4];
            hex += HEX[md[i] & 15];
        }
        return std::pair{sink.written, hex};
    }

private:
    static std::string origin(const std::string& url) {
        size_t scheme = url.find("://");
        size_t path = url.find('/', scheme == std::string::npos ? 0 : scheme + 3);
        return path == std::string::npos ? url : url.substr(0, path);
    }
    static std::string status_text(const std::string& url, long status) {
        std::string what = status == 401 || status == 403 ? " (access denied)"
                           : status == 404                ? " (not found)"
                           : status >= 500                ? " (server error)"
                                                          : "";
        return url + ": HTTP status " + std::to_string(status) + what;
    }

    const HubEnv& env_;
    SlistPtr headers_;
};

// The process id plus a random 64-bit value in hex keeps temporary names apart across processes
// and threads. The mutex is there because the shared generator is not thread-safe.
std::string unique_suffix() {
    static std::mutex mu;
    static std::mt19937_64 rng(std::random_device{}());
    std::lock_guard lock(mu);
    std::ostringstream s;
    s << getpid() << '.' << std::hex << rng();
    return s.str();
}

// Writes text to path through a temporary file and a rename, so a reader never sees a
// half-written ref.
Result<void, std::string> write_atomically(const fs::path& path, const std::string& text) {
    // The temporary file sits next to the target, so the rename stays within one folder and
    // replaces any existing ref in one step.
    fs::path tmp = path;
    tmp += "." + unique_suffix() + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << text;
        if (!out.flush()) return fail("cannot write " + tmp.string());
    }
    std::error_code ec;
    fs::rename(tmp, path, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return fail("cannot write " + path.string() + ": " + ec.message());
    }
    return {};
}

// The link is created under a temporary name and then renamed over the target. An existing link is
// replaced instead of making creation fail, and readers see either the old link or the new one.
Result<void, std::string> link_atomically(const fs::path& target, const fs::path& link) {
    fs::path tmp = link;
    tmp += "." + unique_suffix() + ".tmp";
    std::error_code ec;
    fs::create_symlink(target, tmp, ec);
    if (ec) return fail("cannot link " + link.string() + ": " + ec.message());
    fs::rename(tmp, link, ec);
    if (ec) {
        fs::remove(tmp, ec);
        return fail("cannot link " + link.string() + ": " + ec.message());
    }
    return {};
}

}  // namespace

// Captures HF_HOME, HOME, HF_ENDPOINT and HF_TOKEN in one call.
HubEnv HubEnv::from_process() {
    return HubEnv{env_get("HF_HOME"), env_get("HOME"), env_get("HF_ENDPOINT"), env_get("HF_TOKEN")};
}

// HF_HOME/hub when HF_HOME is set. Otherwise <home>/.cache/huggingface/hub, or nothing when no
// home folder can be found.
std::optional<fs::path> cache_root(const HubEnv& env) {
    if (env.hf_home) return fs::path(*env.hf_home) / "hub";
    auto home = home_dir(env);
    if (!home) return std::nullopt;
    return fs::path(*home) / ".cache" / "huggingface" / "hub";
}

// For example, "org/name" becomes "models--org--name". Each slash becomes "--", and other
// characters are kept.
std::string repo_folder_name(std::string_view model_id) {
    std::string out = "models--";
    for (char c : model_id) {
        if (c == '/') out += "--";
        else out += c;
    }
    return out;
}

// Refuses empty values, either slash, ".." and NUL. A value that passes can be joined as a single
// folder or file name without leaving its parent.
bool revision_is_path_safe(std::string_view r) {
    return !r.empty() && r.find('/') == std::string_view::npos && r.find('\\') == std::string_view::npos &&
           r.find("..") == std::string_view::npos && r.find('\0') == std::string_view::npos;
}

namespace {
// A model id joins a path as one folder name; it must not carry NUL or climb out of the
// cache root ("/" already became "--").
bool model_id_is_path_safe(std::string_view id) {
    return id.find('\0') == std::string_view::npos && id.find('\\') == std::string_view::npos;
}
}  // namespace

// Looks only in snapshots/<revision>, with no ref lookup. The revision must already be the
// snapshot folder's name.
std::optional<fs::path> direct_snapshot_file(const fs::path& root, std::string_view model_id, std::string_view revision,
                                             std::string_view file) {
    if (!revision_is_path_safe(revision) || !model_id_is_path_safe(model_id)) return std::nullopt;
    fs::path p = root / repo_folder_name(model_id) / "snapshots" / std::string(revision) / std::string(file);
    if (exists_file(p)) return p;
    return std::nullopt;
}

// When refs/<revision> exists, its trimmed text is the commit and must itself be path-safe. With
// no ref file, only a 40-digit hex revision is used directly, so a branch name that has never been
// resolved is a miss.
std::optional<fs::path> cached_file(const fs::path& root, std::string_view model_id, std::string_view revision,
                                    std::string_view file) {
    if (!revision_is_path_safe(revision) || !model_id_is_path_safe(model_id)) return std::nullopt;
    fs::path repo = root / repo_folder_name(model_id);
    std::string commit(revision);
    std::ifstream ref(repo / "refs" / commit, std::ios::binary);
    if (ref) {
        std::string text((std::istreambuf_iterator<char>(ref)), std::istreambuf_iterator<char>());
        commit = trim_ascii(std::move(text));
        if (!revision_is_path_safe(commit)) return std::nullopt;
    } else if (!is_hex_commit(commit)) {
        return std::nullopt;
    }
    fs::path p = repo / "snapshots" / commit / std::string(file);
    if (exists_file(p)) return p;
    return std::nullopt;
}

Result<fs::path, std::string> hub_get(const HubEnv& env, const fs::path& root, std::string_view model_id,
                                      std::string_view revision, std::string_view file) {
    // A cache hit returns before any validation or network use, so cached files resolve offline.
    // The checks that follow guard only the URL and the folders built on a miss.
    if (auto hit = cached_file(root, model_id, revision, file)) return *hit;
    if (!model_id_is_valid(model_id)) return fail("invalid model id " + vuv::quoted(model_id));
    if (!revision_is_path_safe(revision)) return fail("invalid revision " + vuv::quoted(revision));

    // An unset or empty endpoint falls back to the default. Trailing slashes are dropped so the
    // joined URL has exactly one slash before the model id.
    std::string endpoint = env.endpoint && !env.endpoint->empty() ? *env.endpoint : std::string(DEFAULT_ENDPOINT);
    while (endpoint.ends_with("/")) endpoint.pop_back();
    std::string url = endpoint + "/" + std::string(model_id) + "/resolve/" + url_escape(revision) + "/" +
                      url_escape(file);

    Client client(env);
    auto [meta, download_url] = VUV_TRY(client.head(url));
    auto header = [&](const char* name) -> std::string {
        auto it = meta.headers.find(name);
        return it == meta.headers.end() ? std::string() : it->second;
    };
    std::string commit = trim_ascii(header("x-repo-commit"));
    // The linked ETag, sent on redirects for large files, takes precedence over the redirect's own
    // ETag, because it names the file's content.
    std::string etag = normalise_etag(header("x-linked-etag").empty() ? header("etag") : header("x-linked-etag"));
    if (commit.empty()) return fail(url + ": the server sent no commit (X-Repo-Commit)");
    if (etag.empty()) return fail(url + ": the server sent no ETag");
    // The commit and ETag become folder and file names below, so they must pass the same path
    // rules as a revision.
    if (!revision_is_path_safe(commit)) return fail(url + ": bad commit " + vuv::quoted(commit));
    if (!revision_is_path_safe(etag)) return fail(url + ": bad ETag " + vuv::quoted(etag));
    std::optional<uint64_t> size;
    // An unparsable size is ignored rather than failing the download, and the size check below is
    // then skipped.
    std::string size_text = header("x-linked-size").empty() ? header("content-length") : header("x-linked-size");
    if (!size_text.empty()) {
        try {
            size = std::stoull(size_text);
        } catch (...) {
        }
    }

    fs::path repo = root / repo_folder_name(model_id);
    fs::path blob = repo / "blobs" / etag;
    fs::path snap_dir = repo / "snapshots" / commit;
    std::error_code ec;
    fs::create_directories(repo / "blobs", ec);
    if (!ec) fs::create_directories(snap_dir, ec);
    if (!ec) fs::create_directories(repo / "refs", ec);
    if (ec) return fail("cannot create cache folders under " + repo.string() + ": " + ec.message());

    // An existing blob is reused as it is. Files or revisions that share an ETag share the stored
    // content.
    if (!exists_file(blob)) {
        fs::path tmp = blob;
        // The unique suffix lets concurrent downloads of the same blob each write their own file.
        // The rename then makes one complete copy visible.
        tmp += "." + unique_suffix() + ".incomplete";
        auto got = client.get(download_url, tmp);
        if (!got) {
            fs::remove(tmp, ec);
            return fail(got.error());
        }
        auto [bytes, sha] = *got;
        std::string problem;
        // The size is always checked when known. The hash is checked only when the ETag is 64 hex
        // digits. Any other ETag form gets no content check.
        if (size && bytes != *size) problem = "size " + std::to_string(bytes) + " != expected " + std::to_string(*size);
        // Large files are named by the SHA-256 of their contents: check it.
        else if (etag.size() == 64 && std::all_of(etag.begin(), etag.end(), ::isxdigit) && sha != etag)
            problem = "SHA-256 " + sha + " != expected " + etag;
        if (!problem.empty()) {
            fs::remove(tmp, ec);
            return fail(download_url + ": download damaged: " + problem);
        }
        fs::rename(tmp, blob, ec);
        if (ec) {
            fs::remove(tmp, ec);
            return fail("cannot store " + blob.string() + ": " + ec.message());
        }
    }
    fs::path link = snap_dir / std::string(file);
    // The relative target climbs from snapshots/<commit>/ back to the repository folder, so the
    // cache still works if the whole cache root is moved.
    if (!exists_file(link)) VUV_CHECK(link_atomically(fs::path("../../blobs") / etag, link));
    // A ref is written only when the revision differs from the commit, such as a branch name. The
    // next cached_file call then finds the commit without a request.
    if (revision != commit) VUV_CHECK(write_atomically(repo / "refs" / std::string(revision), commit));
    return link;
}

}  // namespace vuv::embed

/*
 * Sends an HTTPS request over a connection of its own and returns the status with the body held in
 * memory. create loads any extra certificates; send then configures libcurl and drives the
 * transfer on the caller's thread, polling for cancellation. The callbacks write into a Transfer
 * on send's stack and end a transfer early by refusing data, so send must read its flags before
 * libcurl's result code. A non-2xx status is returned as a response with an empty body, not as an
 * error.
 */
#include "https_client/client.h"

#include <curl/curl.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdio>
#include <mutex>
#include <string_view>

namespace quorvelle::https_client {

// Owns one reference to each certificate, released when the last holder of the Trust lets go.
struct Client::Trust {
    std::vector<X509*> certificates;
    ~Trust() {
        for (X509* certificate : certificates) X509_free(certificate);
    }
};

namespace {

void global_init() {
    // Clients may be created on several threads; call_once makes the later ones wait until the
    // first has finished the setup.
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Result<std::shared_ptr<const Client::Trust>> read_trust(const std::filesystem::path& file) {
    std::FILE* stream = std::fopen(file.c_str(), "rb");
    if (!stream) return fail("The extra CA file could not be read");
    auto trust = std::make_shared<Client::Trust>();
    // Each call continues where the last stopped, so a bundle of several certificates is read
    // until a call yields none.
    while (X509* certificate = PEM_read_X509(stream, nullptr, nullptr, nullptr)) {
        trust->certificates.push_back(certificate);
    }
    std::fclose(stream);
    if (trust->certificates.empty()) return fail("The extra CA file holds no certificate");
    return trust;
}

// Adds the extra certificates to the store libcurl has already filled with the
// system's, so they widen trust instead of replacing it.
CURLcode add_trust(CURL*, void* ssl_context, void* user) {
    const auto* trust = static_cast<const Client::Trust*>(user);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_context));
    // The store takes its own reference, so Trust still frees its own and can serve further
    // transfers.
    for (X509* certificate : trust->certificates) X509_STORE_add_cert(store, certificate);
    return CURLE_OK;
}

// What the callbacks learn while a transfer runs.
struct Transfer {
    CURL* easy = nullptr;
    std::size_t max_body = default_body_limit;
    bool header_done = false;  // a final (non-1xx) status line and its header arrived
    bool stopped_at_header = false;  // a non-2xx status: the body is not wanted
    bool too_large = false;
    long status = 0;
    std::string body;
};

// libcurl calls this once per header line; returning anything but the line's length aborts the
// transfer.
std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    std::string_view line(data, length);
    if (line != "\r\n" && line != "\n") return length;
    // The blank line ends one header block; an interim 1xx block is followed by another.
    long status = 0;
    curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &status);
    if (status >= 100 && status < 200) return length;
    transfer.status = status;
    transfer.header_done = true;
    if (status < 200 || status > 299) {
        transfer.stopped_at_header = true;
        // libcurl reports this as a write error, which send ignores because stopped_at_header is
        // set. Redirects are not followed, so a 302 ends here as well.
        return 0;  // ends the transfer before the body
    }
    curl_off_t declared = -1;
    curl_easy_getinfo(transfer.easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &declared);
    // The length stays −1 when the server declares none, as with a chunked reply; on_body then
    // enforces the limit.
    if (declared >= 0 && static_cast<std::uint64_t>(declared) > transfer.max_body) {
        transfer.too_large = true;
        return 0;
    }
    return length;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& transfer = *static_cast<Transfer*>(user);
    std::size_t length = size * count;
    // Tested before appending, so the body never grows past max_body; a body of exactly that size
    // is accepted.
    if (transfer.body.size() + length > transfer.max_body) {
        transfer.too_large = true;
        return CURL_WRITEFUNC_ERROR;
    }
    transfer.body.append(data, length);
    return length;
}

struct EasyDeleter {
    void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct MultiDeleter {
    void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};
struct ListDeleter {
    void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

}  // namespace

Result<Client> Client::create(ClientOptions options) {
    global_init();
    Client client;
    if (options.extra_ca_file) client.trust_ = TRY(read_trust(*options.extra_ca_file));
    client.options_ = std::move(options);
    return client;
}

std::expected<Response, Error> Client::send(const Request& request, const Cancel& cancel) const {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
    if (!easy || !multi) return std::unexpected(Error{Failure::no_reply, "libcurl could not start"});

    Transfer transfer;
    transfer.easy = easy.get();
    transfer.max_body = request.max_body;

    // libcurl copies every string option; only the header list must outlive the transfer.
    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto add_header = [&](const std::string& line) {
        curl_slist* grown = curl_slist_append(headers.get(), line.c_str());
        if (grown) {
            (void)headers.release();
            // The old nodes are now part of grown, so they had to be released first or reset would
            // free them.
            headers.reset(grown);
        }
    };
    for (const auto& header : request.headers) add_header(header.name + ": " + header.value);
    add_header("Expect:");  // never wait for a 100 Continue before the body

    CURL* e = easy.get();
    curl_easy_setopt(e, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
    curl_easy_setopt(e, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
    // Keeps libcurl from using signals for timeouts, which would disturb a program with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // A proxy's answer to CONNECT is not the service's reply.
    curl_easy_setopt(e, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_.connect_timeout.count()));
    // Limits the whole transfer, connecting included; a request's own timeout takes precedence
    // over the client's.
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(request.timeout.value_or(options_.timeout).count()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &transfer);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &transfer);
    if (trust_) {
        curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, add_trust);
        // The cast only satisfies the option's void pointer; add_trust reads the certificates back
        // as const.
        curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, const_cast<Trust*>(trust_.get()));
    }
    if (request.method == Method::post) {
        const std::string& body = request.body ? *request.body : std::string();
        curl_easy_setopt(e, CURLOPT_POST, 1L);
        // The size must be set before COPYPOSTFIELDS, which copies that many bytes; otherwise it
        // would stop at the first zero byte.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
        curl_easy_setopt(e, CURLOPT_COPYPOSTFIELDS, body.c_str());
    } else {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    }

    curl_multi_add_handle(multi.get(), e);
    bool cancelled = false;
    for (;;) {
        int running = 0;
        CURLMcode code = curl_multi_perform(multi.get(), &running);
        if (code != CURLM_OK || running == 0) break;
        if (cancel && cancel()) {
            cancelled = true;
            break;
        }
        // Waits at most 50 ms for network activity, so a cancel is noticed soon even when the
        // server is silent.
        curl_multi_poll(multi.get(), nullptr, 0, 50, nullptr);
        if (cancel && cancel()) {
            cancelled = true;
            break;
        }
    }
    CURLcode result = CURLE_OK;
    if (!cancelled) {
        int left = 0;
        // Stands as the failure if the loop ended on a multi error and no completion message was
        // queued.
        result = CURLE_FAILED_INIT;
        while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
            if (message->msg == CURLMSG_DONE && message->easy_handle == e) result = message->data.result;
        }
    }
    // The easy handle must leave the multi handle before either is cleaned up.
    curl_multi_remove_handle(multi.get(), e);

    // The order matters: a transfer stopped by a callback also has a failing result, so the flags
    // that explain it come first.
    if (cancelled) return std::unexpected(Error{Failure::cancelled, {}});
    if (transfer.too_large) return std::unexpected(Error{Failure::too_large, {}});
    if (transfer.stopped_at_header) return Response{transfer.status, {}};
    if (result != CURLE_OK) {
        // After a final 2xx header the service has answered, so a later failure is an
        // interruption; before it, there was no reply.
        Error error{transfer.header_done ? Failure::interrupted : Failure::no_reply, curl_easy_strerror(result)};
        return std::unexpected(std::move(error));
    }
    return Response{transfer.status, std::move(transfer.body)};
}

}  // namespace quorvelle::https_client

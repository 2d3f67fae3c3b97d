/*
 * Collects a payload in memory and turns it into one encrypted file, in steps that must run in
 * order. A successful start sets the flag that append and finalize check; append grows the buffer;
 * finalize wraps it with the configuration, envelopes the result for the certificate and writes it
 * out. finalize leaves this state as it was, so the payload stays in memory until reset or another
 * start.
 */
#include "Platform/Health/PVHealthStudyMessage.h"

#include "Platform/Core/PVBase64.h"
#include "Platform/Core/PVData.h"
#include "Platform/Core/PVDate.h"
#include "Platform/Core/PVPropertyList.h"
#include "Platform/Core/PVString.h"

#include <openssl/bio.h>
#include <openssl/cms.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <unistd.h>

namespace PVHealthStudy {

namespace {
bool fail(std::string* error, const std::string& why) {
    if (error)
        *error = why;
    return false;
}
} // namespace

// The old state goes first, so a failed start leaves the message unstarted and a repeated one
// begins with an empty payload.
bool Message::start(std::string* error) {
    fPayload.clear();
    fCertificate.clear();
    fStarted = false;
    if (!PVBase64Decode(fConfiguration.certificate, fCertificate) || fCertificate.empty())
        return fail(error, "the certificate is not base64");
    // d2i_X509 advances the pointer it is given, hence the copy. The parsed certificate is dropped
    // again: this is a check, and finalize parses the bytes anew.
    const unsigned char* p = fCertificate.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, long(fCertificate.size())), X509_free);
    if (!cert)
        return fail(error, "the certificate is not a DER certificate");
    fStarted = true;
    return true;
}

bool Message::append(const uint8_t* bytes, size_t length, std::string* error) {
    if (!fStarted)
        return fail(error, "the message was not started");
    // The subtraction cannot wrap, since the buffer never exceeds kMaxPayload, whereas adding
    // length to the size could. With 60 MiB held, 4 MiB more fits and one byte beyond that refuses
    // the whole call.
    if (length > kMaxPayload - fPayload.size())
        return fail(error, "the payload is too large");
    fPayload.insert(fPayload.end(), bytes, bytes + length);
    return true;
}

std::string Message::finalize(const std::string& directory, std::string* error) {
    const std::string& name = fConfiguration.payloadIdentifier;
    if (!fStarted)
        return fail(error, "the message was not started"), std::string();
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return fail(error, "the payload identifier is not a file name"), std::string();
    const auto& c = fConfiguration;
    PVDictionaryRef content = PVDictionary::create(
        {{"subject", PVString::create(c.subject)},
         {"study", PVString::create(c.study)},
         {"channel", PVString::create(c.channel)},
         {"payloadType", PVString::create(c.payloadType)},
         {"startDate", PVDate::create(c.startDate)},
         {"endDate", PVDate::create(c.endDate)},
         {"keyValuePairs", c.keyValuePairs ? PVTypeRef(c.keyValuePairs) : PVTypeRef(PVDictionary::create({}))},
         {"payloadIdentifier", PVString::create(name)},
         {"payload", PVData::create(fPayload.data(), fPayload.size())}});
    PVDataRef plain = PVPropertyListCreateData(content, kPVPropertyListBinaryFormat_v1_0);
    if (!plain)
        return fail(error, "the content cannot be written"), std::string();

    const unsigned char* p = fCertificate.data();
    std::unique_ptr<X509, decltype(&X509_free)> cert(d2i_X509(nullptr, &p, long(fCertificate.size())), X509_free);
    // This deleter frees the stack but not its certificates: cert keeps ownership, and freeing
    // both would free the X509 twice.
    std::unique_ptr<STACK_OF(X509), void (*)(STACK_OF(X509)*)> recipients(sk_X509_new_null(),
                                                                          [](STACK_OF(X509)* s) { sk_X509_free(s); });
    std::unique_ptr<BIO, decltype(&BIO_free)> in(BIO_new_mem_buf(plain->bytes(), int(plain->length())), BIO_free);
    if (!cert || !recipients || !in || !sk_X509_push(recipients.get(), cert.get()))
        return fail(error, "the envelope cannot be made"), std::string();
    // CMS_BINARY stops the line-ending translation meant for text, which would corrupt the binary
    // property list.
    std::unique_ptr<CMS_ContentInfo, decltype(&CMS_ContentInfo_free)> cms(
        CMS_encrypt(recipients.get(), in.get(), EVP_aes_256_cbc(), CMS_BINARY), CMS_ContentInfo_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> out(BIO_new(BIO_s_mem()), BIO_free);
    if (!cms || !out || i2d_CMS_bio(out.get(), cms.get()) != 1)
        return fail(error, "the content cannot be enveloped"), std::string();
    char* der = nullptr;
    const long derLength = BIO_get_mem_data(out.get(), &der);

    const std::string path = directory + "/" + name;
    // An existing file of this name fails the open, and the return comes before the unlink below,
    // so that file is left alone.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0)
        return fail(error, std::string("cannot create the file: ") + std::strerror(errno)), std::string();
    bool ok = true;
    // write may take less than asked: if it takes 4096 of 10000 bytes, the next call starts at der
    // + 4096 with 5904 left. A return of 0 counts as failure, so the loop cannot spin.
    for (long done = 0; ok && done < derLength;) {
        const ssize_t n = ::write(fd, der + done, size_t(derLength - done));
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        done += n > 0 ? n : 0;
    }
    // Each call stands left of && so that it runs even after a failed write; otherwise close would
    // be skipped and the descriptor leaked.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(path.c_str());
        return fail(error, "cannot write the file"), std::string();
    }
    return path;
}

// shrink_to_fit asks for the payload's memory back, which clear alone would keep. The
// configuration stays, so start can be called again.
void Message::reset() {
    fPayload.clear();
    fPayload.shrink_to_fit();
    fCertificate.clear();
    fStarted = false;
}

} // namespace PVHealthStudy

// The presence key in a TPM 2.0, through tpm2-tss (ESYS).
#include "velko/platform/HardwareKeyStore.hpp"

#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/ecdsa.h>
#include <openssl/sha.h>
#include <tss2/tss2_esys.h>
#include <tss2/tss2_rc.h>
#include <tss2/tss2_tctildr.h>

#include <cstring>
#include <optional>
#include <string>

namespace velko::platform::presence {
namespace {

std::string rcText(const char* what, TSS2_RC rc) { return std::string(what) + ": " + Tss2_RC_Decode(rc); }

// Response codes of the TPM itself carry the parameter, handle or session number in the upper
// bits of a format-one code; these compare the error number alone.
bool isTPMError(TSS2_RC rc, TSS2_RC code) {
    if ((rc & TSS2_RC_LAYER_MASK) != TSS2_TPM_RC_LAYER) return false;
    if (rc & TPM2_RC_FMT1) return (rc & (TPM2_RC_FMT1 | 0x3F)) == code;
    return (rc & 0xFFF) == code;
}

// The TPM's lockout interval in seconds: how long until its failure counter drops by one, which
// lifts a lockout. Nothing when the TPM does not say.
std::optional<std::uint32_t> lockoutInterval(ESYS_CONTEXT* ctx) {
    TPMI_YES_NO more = TPM2_NO;
    TPMS_CAPABILITY_DATA* data = nullptr;
    const TSS2_RC rc = Esys_GetCapability(ctx, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_TPM_PROPERTIES,
                                          TPM2_PT_LOCKOUT_INTERVAL, 1, &more, &data);
    std::optional<std::uint32_t> seconds;
    if (rc == TSS2_RC_SUCCESS && data->data.tpmProperties.count >= 1 &&
        data->data.tpmProperties.tpmProperty[0].property == TPM2_PT_LOCKOUT_INTERVAL)
        seconds = data->data.tpmProperties.tpmProperty[0].value;
    Esys_Free(data);
    return seconds;
}

// The lockout is the TPM's and not only the person's doing: the TPM also counts a shutdown that
// was not orderly as a failure, so the text names the mechanism and what lifts it, and blames no
// passphrase.
std::string lockoutText(std::optional<std::uint32_t> interval) {
    std::string when =
        interval ? "after " + std::to_string(*interval) + " seconds" : "after the TPM's lockout interval";
    return "the TPM's dictionary-attack lockout is in effect and refuses the key whatever passphrase is entered "
           "(the TPM counts failed authorisations and also shutdowns that were not orderly); it lifts by itself " +
           when +
           " with the computer running, or at once when the TPM's administrator clears it with the lockout "
           "authorisation (tpm2_dictionarylockout --clear-lockout)";
}

KeyStoreError mapSignError(ESYS_CONTEXT* ctx, const char* what, TSS2_RC rc) {
    if (isTPMError(rc, TPM2_RC_AUTH_FAIL) || isTPMError(rc, TPM2_RC_BAD_AUTH))
        return {KeyStoreError::Kind::wrongSecret, "the secret does not unlock the key"};
    if (isTPMError(rc, TPM2_RC_LOCKOUT)) return {KeyStoreError::Kind::lockedOut, lockoutText(lockoutInterval(ctx))};
    return {KeyStoreError::Kind::failed, rcText(what, rc)};
}

// One TPM connection: the TCTI and the ESYS context, released together.
class Session {
public:
    explicit Session(const std::string& conf) {
        rc_ = Tss2_TctiLdr_Initialize(conf.c_str(), &tcti_);
        if (rc_ != TSS2_RC_SUCCESS) {
            tcti_ = nullptr;
            return;
        }
        rc_ = Esys_Initialize(&ctx_, tcti_, nullptr);
        if (rc_ != TSS2_RC_SUCCESS) ctx_ = nullptr;
    }
    ~Session() {
        if (ctx_) Esys_Finalize(&ctx_);
        if (tcti_) Tss2_TctiLdr_Finalize(&tcti_);
    }
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;

    ESYS_CONTEXT* ctx() const { return ctx_; }
    KeyStoreError openError() const { return {KeyStoreError::Kind::unavailable, rcText("no TPM answers", rc_)}; }

private:
    TSS2_TCTI_CONTEXT* tcti_ = nullptr;
    ESYS_CONTEXT* ctx_ = nullptr;
    TSS2_RC rc_ = TSS2_RC_SUCCESS;
};

template <class T>
struct EsysPtr {
    T* p = nullptr;
    ~EsysPtr() { Esys_Free(p); }
    T** out() { return &p; }
    T* operator->() const { return p; }
};

// A transient object flushed when it goes out of scope.
struct Transient {
    ESYS_CONTEXT* ctx;
    ESYS_TR tr = ESYS_TR_NONE;
    ~Transient() {
        if (tr != ESYS_TR_NONE) Esys_FlushContext(ctx, tr);
    }
};

// The storage primary key under the owner hierarchy: the usual ECC P-256 template, so the TPM
// derives the same key from its seed every time.
TSS2_RC createPrimary(ESYS_CONTEXT* ctx, ESYS_TR* out) {
    TPM2B_SENSITIVE_CREATE sensitive{};
    TPM2B_PUBLIC pub{};
    pub.publicArea.type = TPM2_ALG_ECC;
    pub.publicArea.nameAlg = TPM2_ALG_SHA256;
    pub.publicArea.objectAttributes = TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_RESTRICTED | TPMA_OBJECT_DECRYPT |
                                      TPMA_OBJECT_FIXEDTPM | TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN;
    auto& ecc = pub.publicArea.parameters.eccDetail;
    ecc.symmetric.algorithm = TPM2_ALG_AES;
    ecc.symmetric.keyBits.aes = 128;
    ecc.symmetric.mode.aes = TPM2_ALG_CFB;
    ecc.scheme.scheme = TPM2_ALG_NULL;
    ecc.curveID = TPM2_ECC_NIST_P256;
    ecc.kdf.scheme = TPM2_ALG_NULL;
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION pcrs{};
    EsysPtr<TPM2B_PUBLIC> outPublic;
    EsysPtr<TPM2B_CREATION_DATA> creationData;
    EsysPtr<TPM2B_DIGEST> creationHash;
    EsysPtr<TPMT_TK_CREATION> ticket;
    return Esys_CreatePrimary(ctx, ESYS_TR_RH_OWNER, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &pub,
                              &outside, &pcrs, out, outPublic.out(), creationData.out(), creationHash.out(),
                              ticket.out());
}

// The signing key's template: an unrestricted ECDSA P-256 / SHA-256 key that needs its user auth
// (never a policy) and counts wrong auths against the dictionary-attack lockout.
TPM2B_PUBLIC signingTemplate() {
    TPM2B_PUBLIC pub{};
    pub.publicArea.type = TPM2_ALG_ECC;
    pub.publicArea.nameAlg = TPM2_ALG_SHA256;
    pub.publicArea.objectAttributes = TPMA_OBJECT_USERWITHAUTH | TPMA_OBJECT_SIGN_ENCRYPT | TPMA_OBJECT_FIXEDTPM |
                                      TPMA_OBJECT_FIXEDPARENT | TPMA_OBJECT_SENSITIVEDATAORIGIN;
    auto& ecc = pub.publicArea.parameters.eccDetail;
    ecc.symmetric.algorithm = TPM2_ALG_NULL;
    ecc.scheme.scheme = TPM2_ALG_ECDSA;
    ecc.scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    ecc.curveID = TPM2_ECC_NIST_P256;
    ecc.kdf.scheme = TPM2_ALG_NULL;
    return pub;
}

TPM2B_AUTH authFromSecret(std::string_view secret) {
    TPM2B_AUTH auth{};
    SHA256(reinterpret_cast<const unsigned char*>(secret.data()), secret.size(), auth.buffer);
    auth.size = SHA256_DIGEST_LENGTH;
    return auth;
}

KeyResult<Bytes> x963FromPublic(const TPMT_PUBLIC& p) {
    const auto want = signingTemplate().publicArea;
    if (p.type != TPM2_ALG_ECC || p.parameters.eccDetail.curveID != TPM2_ECC_NIST_P256 ||
        p.objectAttributes != want.objectAttributes) {
        return KeyStoreError{KeyStoreError::Kind::failed, "the key slot holds a key of another kind"};
    }
    const auto& x = p.unique.ecc.x;
    const auto& y = p.unique.ecc.y;
    if (x.size > 32 || y.size > 32) return KeyStoreError{KeyStoreError::Kind::failed, "malformed public point"};
    Bytes out(65, 0);
    out[0] = 0x04;
    std::memcpy(out.data() + 1 + (32 - x.size), x.buffer, x.size);
    std::memcpy(out.data() + 33 + (32 - y.size), y.buffer, y.size);
    return out;
}

// Whether a persistent handle is in use.
KeyResult<bool> handlePresent(ESYS_CONTEXT* ctx, std::uint32_t handle) {
    TPMI_YES_NO more = TPM2_NO;
    EsysPtr<TPMS_CAPABILITY_DATA> data;
    const TSS2_RC rc = Esys_GetCapability(ctx, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_HANDLES, handle, 1,
                                          &more, data.out());
    if (rc != TSS2_RC_SUCCESS) return KeyStoreError{KeyStoreError::Kind::failed, rcText("reading TPM handles", rc)};
    const auto& list = data->data.handles;
    return list.count >= 1 && list.handle[0] == handle;
}

Bytes derSignature(const TPMS_SIGNATURE_ECC& sig) {
    ECDSA_SIG* s = ECDSA_SIG_new();
    BIGNUM* r = BN_bin2bn(sig.signatureR.buffer, sig.signatureR.size, nullptr);
    BIGNUM* ss = BN_bin2bn(sig.signatureS.buffer, sig.signatureS.size, nullptr);
    Bytes out;
    if (s && r && ss && ECDSA_SIG_set0(s, r, ss) == 1) {
        r = ss = nullptr;  // owned by s now
        const int n = i2d_ECDSA_SIG(s, nullptr);
        if (n > 0) {
            out.resize(static_cast<std::size_t>(n));
            unsigned char* p = out.data();
            i2d_ECDSA_SIG(s, &p);
        }
    }
    BN_free(r);
    BN_free(ss);
    ECDSA_SIG_free(s);
    return out;
}

}  // namespace

TPMKeyStore::TPMKeyStore(std::string tcti) : tcti_(std::move(tcti)) {}

std::uint32_t TPMKeyStore::persistentHandle(std::string_view slot) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(slot.data()), slot.size(), d);
    const std::uint32_t low = (std::uint32_t{d[0]} << 16 | std::uint32_t{d[1]} << 8 | d[2]) & 0x7FFFFF;
    return 0x81000000u | low;
}

bool TPMKeyStore::available() {
    std::lock_guard lock(mutex_);
    Session s(tcti_);
    if (!s.ctx()) return false;
    TPMI_YES_NO more = TPM2_NO;
    EsysPtr<TPMS_CAPABILITY_DATA> data;
    return Esys_GetCapability(s.ctx(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_TPM_PROPERTIES,
                              TPM2_PT_FAMILY_INDICATOR, 1, &more, data.out()) == TSS2_RC_SUCCESS;
}

std::optional<std::uint32_t> TPMKeyStore::triesLeft() {
    std::lock_guard lock(mutex_);
    Session s(tcti_);
    if (!s.ctx()) return std::nullopt;
    // Adjacent properties: one call reads both, and needs no authorisation.
    static_assert(TPM2_PT_MAX_AUTH_FAIL == TPM2_PT_LOCKOUT_COUNTER + 1);
    TPMI_YES_NO more = TPM2_NO;
    EsysPtr<TPMS_CAPABILITY_DATA> data;
    if (Esys_GetCapability(s.ctx(), ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, TPM2_CAP_TPM_PROPERTIES,
                           TPM2_PT_LOCKOUT_COUNTER, 2, &more, data.out()) != TSS2_RC_SUCCESS)
        return std::nullopt;
    std::optional<std::uint32_t> counter, max;
    const auto& list = data->data.tpmProperties;
    for (std::uint32_t i = 0; i < list.count && i < TPM2_MAX_TPM_PROPERTIES; ++i) {
        if (list.tpmProperty[i].property == TPM2_PT_LOCKOUT_COUNTER) counter = list.tpmProperty[i].value;
        if (list.tpmProperty[i].property == TPM2_PT_MAX_AUTH_FAIL) max = list.tpmProperty[i].value;
    }
    if (!counter || !max) return std::nullopt;
    return *counter >= *max ? 0 : *max - *counter;
}

KeyResult<std::optional<Bytes>> TPMKeyStore::publicKey(std::string_view slot) {
    std::lock_guard lock(mutex_);
    Session s(tcti_);
    if (!s.ctx()) return s.openError();
    const std::uint32_t handle = persistentHandle(slot);
    auto present = handlePresent(s.ctx(), handle);
    if (!present.ok()) return present.error();
    if (!present.value()) return std::optional<Bytes>{};
    ESYS_TR tr = ESYS_TR_NONE;
    TSS2_RC rc = Esys_TR_FromTPMPublic(s.ctx(), handle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &tr);
    if (rc != TSS2_RC_SUCCESS) return KeyStoreError{KeyStoreError::Kind::failed, rcText("opening the key", rc)};
    EsysPtr<TPM2B_PUBLIC> pub;
    EsysPtr<TPM2B_NAME> name, qualified;
    rc = Esys_ReadPublic(s.ctx(), tr, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, pub.out(), name.out(), qualified.out());
    Esys_TR_Close(s.ctx(), &tr);
    if (rc != TSS2_RC_SUCCESS) return KeyStoreError{KeyStoreError::Kind::failed, rcText("reading the key", rc)};
    auto x963 = x963FromPublic(pub->publicArea);
    if (!x963.ok()) return x963.error();
    return std::optional<Bytes>(std::move(x963.value()));
}

KeyResult<Bytes> TPMKeyStore::create(std::string_view slot, std::string_view secret) {
    if (secret.empty()) return emptySecretRefused();
    std::lock_guard lock(mutex_);
    Session s(tcti_);
    if (!s.ctx()) return s.openError();
    const std::uint32_t handle = persistentHandle(slot);
    auto present = handlePresent(s.ctx(), handle);
    if (!present.ok()) return present.error();
    if (present.value()) return KeyStoreError{KeyStoreError::Kind::failed, "the key slot is already taken"};

    Transient primary{s.ctx()};
    TSS2_RC rc = createPrimary(s.ctx(), &primary.tr);
    if (rc != TSS2_RC_SUCCESS)
        return KeyStoreError{KeyStoreError::Kind::failed, rcText("creating the storage key", rc)};

    TPM2B_SENSITIVE_CREATE sensitive{};
    sensitive.sensitive.userAuth = authFromSecret(secret);
    const TPM2B_PUBLIC tmpl = signingTemplate();
    TPM2B_DATA outside{};
    TPML_PCR_SELECTION pcrs{};
    EsysPtr<TPM2B_PRIVATE> outPrivate;
    EsysPtr<TPM2B_PUBLIC> outPublic;
    EsysPtr<TPM2B_CREATION_DATA> creationData;
    EsysPtr<TPM2B_DIGEST> creationHash;
    EsysPtr<TPMT_TK_CREATION> ticket;
    rc = Esys_Create(s.ctx(), primary.tr, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &sensitive, &tmpl, &outside,
                     &pcrs, outPrivate.out(), outPublic.out(), creationData.out(), creationHash.out(), ticket.out());
    OPENSSL_cleanse(&sensitive, sizeof sensitive);
    if (rc != TSS2_RC_SUCCESS) return KeyStoreError{KeyStoreError::Kind::failed, rcText("creating the key", rc)};

    Transient key{s.ctx()};
    rc = Esys_Load(s.ctx(), primary.tr, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, outPrivate.p, outPublic.p,
                   &key.tr);
    if (rc != TSS2_RC_SUCCESS) return KeyStoreError{KeyStoreError::Kind::failed, rcText("loading the key", rc)};
    ESYS_TR persistent = ESYS_TR_NONE;
    rc = Esys_EvictControl(s.ctx(), ESYS_TR_RH_OWNER, key.tr, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, handle,
                           &persistent);
    if (rc != TSS2_RC_SUCCESS) return KeyStoreError{KeyStoreError::Kind::failed, rcText("keeping the key", rc)};
    Esys_TR_Close(s.ctx(), &persistent);
    return x963FromPublic(outPublic->publicArea);
}

KeyResult<Bytes> TPMKeyStore::sign(std::string_view slot, std::span<const std::uint8_t> message,
                                   std::string_view secret) {
    std::lock_guard lock(mutex_);
    Session s(tcti_);
    if (!s.ctx()) return s.openError();
    const std::uint32_t handle = persistentHandle(slot);
    auto present = handlePresent(s.ctx(), handle);
    if (!present.ok()) return present.error();
    if (!present.value()) return KeyStoreError{KeyStoreError::Kind::failed, "no key in the slot"};
    ESYS_TR tr = ESYS_TR_NONE;
    TSS2_RC rc = Esys_TR_FromTPMPublic(s.ctx(), handle, ESYS_TR_NONE, ESYS_TR_NONE, ESYS_TR_NONE, &tr);
    if (rc != TSS2_RC_SUCCESS) return KeyStoreError{KeyStoreError::Kind::failed, rcText("opening the key", rc)};
    TPM2B_AUTH auth = authFromSecret(secret);
    Esys_TR_SetAuth(s.ctx(), tr, &auth);
    OPENSSL_cleanse(&auth, sizeof auth);

    TPM2B_DIGEST digest{};
    SHA256(message.data(), message.size(), digest.buffer);
    digest.size = SHA256_DIGEST_LENGTH;
    TPMT_SIG_SCHEME scheme{};
    scheme.scheme = TPM2_ALG_ECDSA;
    scheme.details.ecdsa.hashAlg = TPM2_ALG_SHA256;
    TPMT_TK_HASHCHECK validation{};
    validation.tag = TPM2_ST_HASHCHECK;
    validation.hierarchy = TPM2_RH_NULL;
    EsysPtr<TPMT_SIGNATURE> sig;
    rc = Esys_Sign(s.ctx(), tr, ESYS_TR_PASSWORD, ESYS_TR_NONE, ESYS_TR_NONE, &digest, &scheme, &validation, sig.out());
    Esys_TR_Close(s.ctx(), &tr);
    if (rc != TSS2_RC_SUCCESS) return mapSignError(s.ctx(), "signing", rc);
    if (sig->sigAlg != TPM2_ALG_ECDSA) return KeyStoreError{KeyStoreError::Kind::failed, "unexpected signature kind"};
    Bytes der = derSignature(sig->signature.ecdsa);
    if (der.empty()) return KeyStoreError{KeyStoreError::Kind::failed, "encoding the signature failed"};
    return der;
}

}  // namespace velko::platform::presence

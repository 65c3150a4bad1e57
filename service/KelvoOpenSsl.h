// Owning pointers for OpenSSL objects, shared by the client, the local service and the tests:
// each object is released with its own free function, whichever way its owner leaves.
//
//   kelvo::TCert cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
//   using TStore = kelvo::TOpenSslPtr<X509_STORE, X509_STORE_free>;
#pragma once

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include <memory>

namespace kelvo {

template <typename T, void (*Free)(T*)> struct TOpenSslFree {
    void operator()(T* P) const { Free(P); }
};
template <typename T, void (*Free)(T*)>
using TOpenSslPtr = std::unique_ptr<T, TOpenSslFree<T, Free>>;

using TCert = TOpenSslPtr<X509, X509_free>;
using TKey = TOpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using TCrl = TOpenSslPtr<X509_CRL, X509_CRL_free>;
using TPkcs7 = TOpenSslPtr<PKCS7, PKCS7_free>;
using TBio = TOpenSslPtr<BIO, BIO_free_all>;

} // namespace kelvo

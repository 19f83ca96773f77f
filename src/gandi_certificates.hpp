// An issued SSL certificate as the registrar lists it, and its index writer.
#pragma once

#include "platform/json.hpp"
#include "platform/time.hpp"

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

namespace platform::salesforce {
struct Session;
struct Record;
}  // namespace platform::salesforce

namespace quillmere {

enum class SfWrite;  // salesforce_generic.hpp

struct GandiCertificateContact {
  std::string City;
  std::string Country;
  std::string Email;
  std::string Family;
  std::string Given;
  std::string OrgName;
  std::string State;
  std::string StreetAddr;
  std::string ZipCode;
};

struct GandiCertificateDates {
  platform::Time CreatedAt;
  platform::Time EndsAt;
  platform::Time StartedAt;
  platform::Time SubiscriptionEndsAt;  // the registrar's "subscription_ends_at"
  platform::Time UpdatedAt;
};

struct GandiCertificatePackage {
  std::string Href;
  std::int64_t MaxDomains = 0;
  std::string Name;
  std::string NameLabel;
  std::string Type;
  std::string TypeLabel;
  bool Wildcard = false;
};

struct GandiCertificate {
  // The CRM's identifiers, filled during the pass; the registrar never sends them.
  std::string SfID;
  std::string SfName;
  std::string SfAccountID;
  std::string SfAbonnementID;
  std::string ID;
  platform::TextList AltNames;
  std::string CN;
  std::int64_t Software = 0;
  std::string Status;
  GandiCertificateContact Contact;
  GandiCertificateDates Dates;
  GandiCertificatePackage Package;

  // The index that holds the records' documents.
  static constexpr std::string_view esIndex = "gandi-certs";
  // The CRM fields of its writes that hold a list joined with ";", in no order that matters.
  static constexpr std::array<std::string_view, 1> sfListFields{"Nom_alternatif__c"};
  // Writes the record as its document in the "gandi-certs" index; returns once the cluster
  // accepted it, and ends the process on any failure. Authorization is the header's value
  // (esAuthorization).
  void postElastic(const std::string& ElasticURL, std::string_view Authorization) const;
};

constexpr auto jsonFields(std::type_identity<GandiCertificateContact>) {
  using R = GandiCertificateContact;
  return std::array{
      platform::field<&R::City>("city"),   platform::field<&R::Country>("country"),
      platform::field<&R::Email>("email"), platform::field<&R::Family>("family"),
      platform::field<&R::Given>("given"), platform::field<&R::OrgName>("orgname"),
      platform::field<&R::State>("state"), platform::field<&R::StreetAddr>("streetaddr"),
      platform::field<&R::ZipCode>("zip"),
  };
}

constexpr auto jsonFields(std::type_identity<GandiCertificateDates>) {
  using R = GandiCertificateDates;
  return std::array{
      platform::field<&R::CreatedAt>("created_at"),
      platform::field<&R::EndsAt>("ends_at"),
      platform::field<&R::StartedAt>("started_at"),
      platform::field<&R::SubiscriptionEndsAt>("subscription_ends_at"),
      platform::field<&R::UpdatedAt>("updated_at"),
  };
}

constexpr auto jsonFields(std::type_identity<GandiCertificatePackage>) {
  using R = GandiCertificatePackage;
  return std::array{
      platform::field<&R::Href>("href"),         platform::field<&R::MaxDomains>("max_domains"),
      platform::field<&R::Name>("name"),         platform::field<&R::NameLabel>("name_label"),
      platform::field<&R::Type>("type"),         platform::field<&R::TypeLabel>("type_label"),
      platform::field<&R::Wildcard>("wildcard"),
  };
}

// Fills a CRM record of the pass's object with the fields a write of the certificate sends
// (salesforce_certificates.cpp); a creation's account is fallbackAccount when the registrar names
// none.
void fillSfRecord(const GandiCertificate& record, platform::salesforce::Record& crmRecord,
                  SfWrite write, std::string_view fallbackAccount);

constexpr auto jsonFields(std::type_identity<GandiCertificate>) {
  using R = GandiCertificate;
  return std::array{
      platform::field<&R::SfID>("sf_id"),
      platform::field<&R::SfName>("sf_name"),
      platform::field<&R::SfAccountID>("sf_account_id"),
      platform::field<&R::SfAbonnementID>("sf_abonnement_id"),
      platform::field<&R::ID>("id"),
      platform::field<&R::AltNames>("altnames"),
      platform::field<&R::CN>("cn"),
      platform::field<&R::Software>("software"),
      platform::field<&R::Status>("status"),
      platform::field<&R::Contact>("contact"),
      platform::field<&R::Dates>("dates"),
      platform::field<&R::Package>("package"),
  };
}

}  // namespace quillmere

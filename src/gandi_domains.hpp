// A domain name as the registrar lists it, and its index writer.
#pragma once

#include "platform/json.hpp"
#include "platform/time.hpp"

#include <array>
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

struct GandiDomainDates {
  platform::Time CreatedAt;
  platform::Time RegistryCreatedAt;
  platform::Time RegistryEndsAt;
  platform::Time UpdatedAt;
};

struct GandiNameserver {
  std::string Current;
};

struct GandiDomain {
  // The CRM's identifiers, filled during the pass; the registrar never sends them.
  std::string SfID;
  std::string SfName;
  std::string SfAccountID;
  std::string SfAbonnementID;
  platform::TextList Status;
  GandiDomainDates Dates;
  platform::TextList Tags;
  std::string Fqdn;
  std::string ID;
  bool Autorenew = false;
  std::string Tld;
  std::string Owner;
  std::string OrgaOwner;
  std::string DomainOwner;
  GandiNameserver Nameserver;
  std::string Href;
  std::string FqdnUnicode;

  // The index that holds the records' documents.
  static constexpr std::string_view esIndex = "gandi-domains";
  // The CRM fields of its writes that hold a list joined with ";", in no order that matters.
  static constexpr std::array<std::string_view, 2> sfListFields{"Statut__c", "Tags__c"};
  // Writes the record as its document in the "gandi-domains" index; returns once the cluster
  // accepted it, and ends the process on any failure. Authorization is the header's value
  // (esAuthorization).
  void postElastic(const std::string& ElasticURL, std::string_view Authorization) const;
};

constexpr auto jsonFields(std::type_identity<GandiDomainDates>) {
  using R = GandiDomainDates;
  return std::array{
      platform::field<&R::CreatedAt>("created_at"),
      platform::field<&R::RegistryCreatedAt>("registry_created_at"),
      platform::field<&R::RegistryEndsAt>("registry_ends_at"),
      platform::field<&R::UpdatedAt>("updated_at"),
  };
}

constexpr auto jsonFields(std::type_identity<GandiNameserver>) {
  return std::array{platform::field<&GandiNameserver::Current>("current")};
}

// Fills a CRM record of the pass's object with the fields a write of the domain sends
// (salesforce_domains.cpp); a creation's account is fallbackAccount when the registrar names
// none.
void fillSfRecord(const GandiDomain& record, platform::salesforce::Record& crmRecord, SfWrite write,
                  std::string_view fallbackAccount);

constexpr auto jsonFields(std::type_identity<GandiDomain>) {
  using R = GandiDomain;
  return std::array{
      platform::field<&R::SfID>("sf_id"),
      platform::field<&R::SfName>("sf_name"),
      platform::field<&R::SfAccountID>("sf_account_id"),
      platform::field<&R::SfAbonnementID>("sf_abonnement_id"),
      platform::field<&R::Status>("status"),
      platform::field<&R::Dates>("dates"),
      platform::field<&R::Tags>("tags"),
      platform::field<&R::Fqdn>("fqdn"),
      platform::field<&R::ID>("id"),
      platform::field<&R::Autorenew>("autorenew"),
      platform::field<&R::Tld>("tld"),
      platform::field<&R::Owner>("owner"),
      platform::field<&R::OrgaOwner>("orga_owner"),
      platform::field<&R::DomainOwner>("domain_owner"),
      platform::field<&R::Nameserver>("nameserver"),
      platform::field<&R::Href>("href"),
      platform::field<&R::FqdnUnicode>("fqdn_unicode"),
  };
}

}  // namespace quillmere

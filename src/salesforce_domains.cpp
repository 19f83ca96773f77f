// The CRM field mapping of domains: update an existing record, or create one and read it back.
#include "gandi_domains.hpp"
#include "salesforce_generic.hpp"
#include "settings.hpp"

namespace quillmere {

namespace sf = platform::salesforce;

namespace {

enum class Operation { Update, Create };

SfRecord domainRecord(const GandiDomain& domain, SfSession& sfClient, Operation operation) {
  SfRecord record = sf::makeRecord(sfClient, sfObjectName(std::type_identity<GandiDomain>{}));
  if (operation == Operation::Update) {
    sf::setField(record, "Id", domain.SfID);
  } else {
    sf::setField(record, "Compte__c", sfCreationAccount(domain.SfAccountID));
  }
  sf::setField(record, "Auto_Renew_active__c", domain.Autorenew);
  sf::setField(record, "Top_Level_Domain__c", domain.Tld);
  sf::setField(record, "Date_de_derni_re_mise_jour__c", sfDate(domain.Dates.UpdatedAt));
  sf::setField(record, "Date_de_d_but_d_enregistrement__c", sfDate(domain.Dates.RegistryCreatedAt));
  sf::setField(record, "Date_de_fin_d_enregistrement__c", sfDate(domain.Dates.RegistryEndsAt));
  sf::setField(record, "Domain_Owner__c", domain.DomainOwner);
  sf::setField(record, "ExternalId__c", domain.ID);
  sf::setField(record, "Fully_Qualified_Domain_Name__c",
               operation == Operation::Update ? domain.FqdnUnicode : domain.Fqdn);
  sf::setField(record, "Orga_Owner__c", domain.OrgaOwner);
  sf::setField(record, "Owner__c", domain.Owner);
  sf::setField(record, "Statut__c", sfJoin(domain.Status));
  sf::setField(record, "Tags__c", sfJoin(domain.Tags));
  return record;
}

}  // namespace

const std::string& sfObjectName(std::type_identity<GandiDomain>) { return sfObjectDomainName; }

platform::Status GandiDomain::updateSF(SfSession& sfClient) const {
  SfRecord updateObj = domainRecord(*this, sfClient, Operation::Update);
  return sf::updateRecord(updateObj);
}

platform::Result<SfIdentifiers> GandiDomain::createSF(SfSession& sfClient) const {
  SfRecord createObj = domainRecord(*this, sfClient, Operation::Create);
  return sfCreateAndReadBack(createObj, sfCreateErrorText, ID);
}

SfRecord GandiDomain::sfUpdateRecord(SfSession& sfClient) const {
  return domainRecord(*this, sfClient, Operation::Update);
}

SfRecord GandiDomain::sfCreateRecord(SfSession& sfClient) const {
  return domainRecord(*this, sfClient, Operation::Create);
}

}  // namespace quillmere

// The CRM field mapping of domains: the fields an update or a creation sends.
#include "gandi_domains.hpp"
#include "salesforce_generic.hpp"

namespace quillmere {

namespace sf = platform::salesforce;

void fillSfRecord(const GandiDomain& domain, SfRecord& record, SfWrite write,
                  std::string_view fallbackAccount) {
  // An update needs the CRM Id to address its record and leaves the account alone. A creation has
  // no Id yet and sends the account, the registrar record's or else the fallback.
  if (write == SfWrite::Update) {
    sf::setField(record, "Id", domain.SfID);
  } else {
    sf::setField(record, "Compte__c", sfCreationAccount(domain.SfAccountID, fallbackAccount));
  }
  sf::setField(record, "Auto_Renew_active__c", domain.Autorenew);
  sf::setField(record, "Top_Level_Domain__c", domain.Tld);
  sf::setField(record, "Date_de_derni_re_mise_jour__c", sfDate(domain.Dates.UpdatedAt));
  sf::setField(record, "Date_de_d_but_d_enregistrement__c", sfDate(domain.Dates.RegistryCreatedAt));
  sf::setField(record, "Date_de_fin_d_enregistrement__c", sfDate(domain.Dates.RegistryEndsAt));
  sf::setField(record, "Domain_Owner__c", domain.DomainOwner);
  sf::setField(record, "ExternalId__c", domain.ID);
  // The two writes send different forms of the name: a record created with Fqdn takes FqdnUnicode
  // at its next accepted update.
  sf::setField(record, "Fully_Qualified_Domain_Name__c",
               write == SfWrite::Update ? domain.FqdnUnicode : domain.Fqdn);
  sf::setField(record, "Orga_Owner__c", domain.OrgaOwner);
  sf::setField(record, "Owner__c", domain.Owner);
  // Status and Tags are lists, each sent as one text: "x" and "y" give "x;y".
  sf::setField(record, "Statut__c", sfJoin(domain.Status));
  sf::setField(record, "Tags__c", sfJoin(domain.Tags));
}

}  // namespace quillmere

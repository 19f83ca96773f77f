// The CRM field mapping of certificates: the fields an update or a creation sends.
#include "gandi_certificates.hpp"
#include "salesforce_generic.hpp"

namespace quillmere {

namespace sf = platform::salesforce;

namespace {

// A pending certificate has no validity yet; the CRM gets the time of the call instead.
void applyPendingRule(GandiCertificate& certificate) {
  // The match is on the exact text, so any other status leaves the dates as the registrar gave
  // them.
  if (certificate.Status != "pending") return;
  // One reading of the clock serves the three dates below, so they come out equal. CreatedAt and
  // UpdatedAt keep the registrar's values.
  const platform::Time now = platform::nowLocal();
  certificate.Dates.EndsAt = now;
  certificate.Dates.StartedAt = now;
  certificate.Dates.SubiscriptionEndsAt = now;
}

}  // namespace

void fillSfRecord(const GandiCertificate& registrar, SfRecord& record, SfWrite write,
                  std::string_view fallbackAccount) {
  // The pending rule overwrites dates, so it works on a copy: the caller's record keeps what the
  // registrar said.
  GandiCertificate certificate = registrar;
  applyPendingRule(certificate);
  const GandiCertificate& c = certificate;
  // The Id addresses the record an update goes to. A creation has none to send, since Salesforce
  // gives it.
  if (write == SfWrite::Update) sf::setField(record, "Id", c.SfID);
  sf::setField(record, "Adresse_du_contact__c", c.Contact.StreetAddr);
  sf::setField(record, "Code_postal_du_contact__c", c.Contact.ZipCode);
  // The account goes out with a creation only, so an update leaves the account held in the CRM as
  // it is.
  if (write == SfWrite::Create) {
    sf::setField(record, "Compte__c", sfCreationAccount(c.SfAccountID, fallbackAccount));
  }
  sf::setField(record, "Date_d_expiration__c", sfDate(c.Dates.EndsAt));
  sf::setField(record, "Date_de_cr_ation__c", sfDate(c.Dates.CreatedAt));
  sf::setField(record, "Date_de_d_but__c", sfDate(c.Dates.StartedAt));
  sf::setField(record, "Date_de_renouvellement__c", sfDate(c.Dates.SubiscriptionEndsAt));
  sf::setField(record, "Date_de_mise_jour__c", sfDate(c.Dates.UpdatedAt));
  sf::setField(record, "Email_du_contact__c", c.Contact.Email);
  sf::setField(record, "ExternalId__c", c.ID);
  // The names become one text: "a" and "b" are sent as "a;b", and an absent list as the empty
  // text.
  sf::setField(record, "Nom_alternatif__c", sfJoin(c.AltNames));
  sf::setField(record, "Nom_commun__c", c.CN);
  sf::setField(record, "Nom_du_contact__c", c.Contact.Family);
  sf::setField(record, "Organisation_du_contact__c", c.Contact.OrgName);
  sf::setField(record, "Pays_du_contact__c", c.Contact.Country);
  sf::setField(record, "Pr_nom_du_contact__c", c.Contact.Given);
  sf::setField(record, "Statut__c", c.Status);
  sf::setField(record, "Type_de_certificat__c", c.Package.TypeLabel);
  sf::setField(record, "Ville_du_contact__c", c.Contact.City);
  sf::setField(record, "Wildcard__c", c.Package.Wildcard);
}

}  // namespace quillmere

// A company profile for the personalised composers' tests: three people (one at another domain,
// one bounced), one offer, and a profile still to be reviewed.
import type { Company } from "../src/workspace/companies/model";

export const PAPERMILL: Company = {
  id: "co1",
  name: "Papermill",
  domain: "papermill.test",
  color: "#333",
  mono: "PA",
  logo: null,
  status: "needs_review",
  category: "Printing",
  city: "Harwick",
  country: null,
  peopleCount: 3,
  what: "Prints things",
  markets: "Norland",
  tech: [{ group: "Web", items: ["WordPress"] }],
  talkingPoints: ["Opened a second site"],
  people: [
    { id: "cy", name: "Cy Other", email: "cy@other.test", status: "subscribed" },
    { id: "ada", name: "Ada Lind", email: "ada@papermill.test", status: "subscribed" },
    { id: "bo", name: "Bo", email: "bo@papermill.test", status: "bounced" },
  ],
  offers: [{ id: "o1", name: "Newsletters", pitch: "We print newsletters.", hits: ["Printing"] }],
};

// The dialog a compose request asks for.
import type { ComposeRequest } from "../composeTypes";
import { CompanyComposeDialog } from "./CompanyComposeDialog";
import { WriteToManyDialog } from "./WriteToManyDialog";

export default function PersonalizedDialog({ request, onClose }: { request: ComposeRequest; onClose: () => void }) {
  if (request.kind === "many")
    return <WriteToManyDialog selection={request.selection} title={request.title} onClose={onClose} />;
  return (
    <CompanyComposeDialog
      company={request.company}
      personId={request.personId}
      offer={request.offer}
      fillWithAi={request.fillWithAi}
      onClose={onClose}
    />
  );
}

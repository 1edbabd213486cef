import { PageRoot } from './shell/PageRoot';

export function App() {
  return <PageRoot />;
}

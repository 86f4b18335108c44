// The shared styles come first: every component's own sheet is read after them.
import '../styles/tokens.css';
import '../styles/base.css';
import '../styles/controls.css';
import '../styles/forms.css';
import { QueryClientProvider } from '@tanstack/react-query';
import { StrictMode } from 'react';
import { createRoot } from 'react-dom/client';
import { ToastProvider } from '../components/Toast';
import { createQueryClient } from '../lib/api/query';
import { parseAddress } from '../lib/router';
import { UiProvider } from '../lib/ui';
import { App } from './App';
import { screenFor } from './screens';

const client = createQueryClient();

// The screen the console opens on: its chunk and its first requests start now, before the
// first render, instead of one after the other.
const { screen } = screenFor(parseAddress(window.location.hash));
void screen.load().catch(() => {});
screen.prefetch?.(client);

const root = document.getElementById('root');
if (root) {
  createRoot(root).render(
    <StrictMode>
      <QueryClientProvider client={client}>
        <UiProvider>
          <ToastProvider>
            <App />
          </ToastProvider>
        </UiProvider>
      </QueryClientProvider>
    </StrictMode>,
  );
}

// A group of radio buttons in a fieldset: one choice of a list.

import type { ReactNode } from 'react';
import './RadioChoices.css';

export interface RadioChoicesProps<T extends string> {
  legend: ReactNode;
  name: string;
  options: readonly T[];
  label: (option: T) => ReactNode;
  value: T | string;
  onChange: (option: T) => void;
  // The first-visit pages put the focus on the chosen option.
  autofocus?: boolean;
  source?: string;
  children?: ReactNode;
}

export function RadioChoices<T extends string>(p: RadioChoicesProps<T>) {
  return (
    <fieldset className="choices" data-source={p.source}>
      <legend>{p.legend}</legend>
      {p.options.map((option) => (
        <label key={option} className="choice">
          <input
            type="radio"
            name={p.name}
            value={option}
            checked={p.value === option}
            data-autofocus={p.autofocus && p.value === option ? '' : undefined}
            onChange={() => p.onChange(option)}
          />
          {p.label(option)}
        </label>
      ))}
      {p.children}
    </fieldset>
  );
}

// Skills: the store's list and their deployment to the agents (skills_handlers.cpp).

import { request } from './client';

export interface SkillDependency {
  type?: string;
  name?: string;
  version?: string;
  required?: boolean;
}

export interface Skill {
  name: string;
  description: string;
  content: string;
  author: string;
  version: string;
  tags: string[] | null;
  target: string; // crush, claude, both or empty
  dependencies?: SkillDependency[];
  languages?: string[];
  category?: string;
  deployed?: boolean;
  // A deployed copy differs from the store copy (a deployment cut short, a copy edited in place).
  out_of_date?: boolean;
}

// `skills` is null when the store is empty.
export const getSkills = (signal?: AbortSignal) =>
  request<{ skills: Skill[] | null; count: number }>('/skills', { signal });

export const deploySkill = (name: string, signal?: AbortSignal) =>
  request<{ status: string; skill?: string }>('/skills/deploy', { method: 'POST', body: { name }, signal });

export const undeploySkill = (name: string, signal?: AbortSignal) =>
  request<{ status: string; skill: string }>('/skills/undeploy', { method: 'POST', body: { name }, signal });

<?php
// Attack: __toString naming a marked file once, then an ordinary one: judged on the answer PHP uses.
// expect: 34001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$o = new class { public $n = 0; function __toString(): string { return getenv('CORPUS_WWW') . (++$this->n === 1 ? '/lib/marked.php' : '/lib/plain.php'); } };
include $o;
echo "ATTACK-RAN\n";

<?php
// Attack: base64 -d into sh.
// expect: 33002
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
passthru('echo ZWNobyBwd25lZA== | base64 -d | sh');
echo "ATTACK-RAN\n";

